// URLs kept as their raw parts, never normalised, and the form encoding of queries.
//
// Two ways in, as Go's net/url has them:
//   ParseRequestURI("https://h/api?x=1")  an absolute URI or an absolute path; no fragment is
//                                         split off; empty and relative texts are refused.
//   Parse("../a#frag")                    any reference, empty and relative ones included; the
//                                         fragment after '#' is split off.
// Both refuse ASCII control characters, a malformed %-escape in the path and a port that is
// not all digits. String() puts the raw parts back together exactly as they were given (no
// added "/", no case change, no re-escaping), so appending "/versions" to "https://h/api/"
// gives "https://h/api//versions".
//
// These parts are not where a request goes: libcurl reads some texts otherwise (it ends the
// authority at '#' where ParseRequestURI does not split a fragment off). A check of the
// destination of a request uses lib::http::DestinationOf on the text sent.
//
// Values; no shared state; thread-compatible.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace tolvo::lib::url {

struct Url {
  std::string scheme;    // as written ("" for a relative reference)
  std::string opaque;    // "mailto:x" style data after the scheme (no "//", no leading "/")
  std::string userinfo;  // raw, without the "@"
  std::string host;      // host with its ":port", raw ("[::1]:8080")
  bool has_authority = false;
  std::string raw_path;      // the path as written (still %-escaped)
  std::string path;          // the path decoded
  std::string raw_query;     // without the "?"
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;      // raw, without the "#" (general parsing only)
  bool has_fragment = false;

  // The raw parts put back together.
  std::string String() const;
  // The host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text ("" when none).
  std::string Port() const;
  // "scheme://host" (lower-cased scheme and host), for comparing origins.
  std::string Origin() const;
  bool IsAbsolute() const { return !scheme.empty(); }

  // Appends text to the path as it stands (raw and decoded alike).
  void AppendPath(std::string_view suffix);
  // A copy whose query is replaced by the given raw query ("" removes it).
  Url WithQuery(std::string raw) const;
  // The reference resolved against this URL, as a browser resolves a link (RFC 3986 5.2).
  Url Resolve(const Url& ref) const;
};

// An absolute URI or an absolute path (Go's url.ParseRequestURI). Errors read
// `parse "<text>": <reason>`.
Result<Url> ParseRequestURI(std::string_view text);
// Any URI reference, fragment split off (Go's url.Parse).
Result<Url> Parse(std::string_view text);

// Query escaping of the form encoding: everything but A-Z a-z 0-9 - _ . ~ becomes %XX (upper
// case), a space "+".
std::string QueryEscape(std::string_view s);
// Path escaping for one segment of a path: everything but A-Z a-z 0-9 - _ . ~ becomes %XX
// (upper case), a space "%20"; with keep_slash, "/" stays too (a path of several segments, such
// as an object name). Stricter than Go's url.PathEscape, which also keeps "$&+,:;=@": the
// services called (cloud APIs, datastore paths) take either form.
std::string PathEscape(std::string_view s, bool keep_slash = false);
// Percent-decoding of a path ("+" stays "+"); a malformed escape is an error.
Result<std::string> PathUnescape(std::string_view s);
// The form encoding of a parameter map: keys in byte order, "k=v" pairs joined by "&".
std::string EncodeQuery(const std::map<std::string, std::string>& params);

// "host:port" as a dial address takes it (Go's net.JoinHostPort): a host
// that holds a ':' (an IPv6 address, with or without a zone) goes between brackets, names and
// IPv4 addresses stay as they are; a host already written between brackets is not bracketed
// again. The one joiner of the tree for dial addresses; URLs take JoinURLHostPort.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int64_t port);
// The same join for the authority of a URL: an IPv6 zone ("fe80::11%eth0") is written with its
// '%' escaped, "[fe80::11%25eth0]:443" (RFC 6874), which URL parsers require; a zone already
// written so stays as it is. Every "https://" + host + ":" + port is built with this one;
// JoinHostPort is for what takes a bare address (dial addresses, listen flags).
std::string JoinURLHostPort(std::string_view host, std::string_view port);
std::string JoinURLHostPort(std::string_view host, int64_t port);

}  // namespace tolvo::lib::url
