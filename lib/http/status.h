// The standard texts of HTTP status codes.
#pragma once

#include <string_view>

namespace tolvo::lib::http {

// The standard text of a status code ("Not Modified" for 304; "" for a code without one), as
// Go's http.StatusText. Replies are classified by their number: a reason phrase is free text
// that servers and proxies may leave out ("HTTP/1.1 304") or word as they like.
std::string_view StatusText(int status);

}  // namespace tolvo::lib::http
