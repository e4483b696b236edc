// The kubelet module's own template functions, for the node files it renders (static pod
// manifests, add-ons, kubeconfigs, per-instance configuration):
//
//   toYaml(v)          YAML of v (block style, sorted keys, ends with "\n"); null gives "null\n"
//   toYamlN(v)         toYaml after CleanupMaps; null gives ""
//   indent(n, s)       n blanks before s and after every "\n" of s; n < 0 fails
//   sha256(v...)       hex SHA-256 over the raw SHA-256 of each argument's text (a non-text
//                      argument counts as "")
//   sha256Files(p...)  the file-map digest of the distinct paths (a missing file counts as empty)
//   isIP(s)            s is an IPv4 (dotted decimal) or IPv6 address
//   now()              the current UTC time in RFC 3339 with up to nine fraction digits
//   urlHostname(s)     host of ParseURL(s), without brackets
//   urlPort(s)         port of ParseURL(s), else "80" / "443" by scheme, else ""
//   joinHostPort(h, p) "h:p", an IPv6 h between brackets (lib::url::JoinHostPort); p a number
//                      or a text. Every template that writes an address with a port uses it,
//   joinURLHostPort(h, p)  or, where the address is the authority of a URL, this one: an IPv6
//                      zone written "%25" (lib::url::JoinURLHostPort).
//
// NodeFileFuncs() is the set a node-file template gets: the filter library, then these
// functions, which win on a clash.
#pragma once

#include <string>
#include <string_view>

#include "lib/clock/clock.h"
#include "lib/gotemplate/gotemplate.h"
#include "lib/value/value.h"

namespace tolvo::kubelet {

using lib::gotemplate::FuncMap;
using lib::value::Value;

// The own function map; `now` reads the given clock (the process default when null).
FuncMap MakeTemplateFuncs(const lib::clock::Clock* clock = nullptr);
// Built once, over the process default clock.
const FuncMap& TemplateFuncs();
// The filter library followed by TemplateFuncs().
const FuncMap& NodeFileFuncs();

// Removes empty texts and nulls at every depth of lists and maps; keeps false, 0, empty lists
// and empty maps. A value that cleans away entirely gives null.
Value CleanupMaps(const Value& v);

std::string ToYaml(const Value& v);
std::string ToYamlN(const Value& v);

bool IsIP(std::string_view text);

// A URL taken apart as Go's net/url parses it. A text that does not begin with a scheme
// ("^[a-zA-Z][a-zA-Z0-9+-.]*:") gets "https://" in front first; a text that does not parse
// gives an empty URL.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without port and brackets
  std::string port;    // as written, may be empty
};
URLParts ParseURL(std::string_view text);
std::string URLHostname(std::string_view text);
std::string URLPort(std::string_view text);

// True when a resolver configuration names a loopback name server
// ("(\n|^)\s*nameserver\s+127\.").
bool HasLoopbackNameserver(std::string_view resolv_conf);

}  // namespace tolvo::kubelet
