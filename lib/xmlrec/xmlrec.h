// XML records described once and read and written by one engine.
//
// A record is a plain struct; its XML form is declared beside it as a specialisation of
// Schema<R>: the element name (or none: any root is accepted) and one descriptor per field,
// in field order:
//
//   struct Link { std::string HREF, Type, Rel; };
//   template <> struct xmlrec::Schema<Link> {
//     static constexpr const char* kElement = "Link";              // written under this name
//     static constexpr bool kStrict = false;                       // any root element is read
//     static constexpr auto kFields = std::make_tuple(
//         xmlrec::Attr("href", &Link::HREF, xmlrec::kAlways),
//         xmlrec::Attr("type", &Link::Type),                       // omitted when empty
//         xmlrec::Attr("rel", &Link::Rel, xmlrec::kAlways));
//   };
//   Link l;  Error err = xmlrec::Decode(body, l);   std::string xml = xmlrec::Encode(l, {});
//
// Field kinds: Attr (attribute), Elem (a scalar element or one child record), List (repeated
// elements of records or scalars), Text (the element's character data). Member types:
// std::string, int64_t, bool, double, std::optional<int64_t>, std::shared_ptr<R> for a child
// record (so absent and present-but-empty differ), and vectors of std::shared_ptr<R> or of
// std::string (or a type derived from such a vector).
//
// Reading (Decode, in decode.h):
// - Names match by local part (the text after the first ':' when that colon is neither first
//   nor last), whatever the prefix. A field whose XML name holds a ':' is written only, never
//   read. Attribute "xmlns" fills a field named "xmlns"; "xmlns:p" attributes fill nothing.
// - Attributes in document order, then children in order; unknown names are ignored. A list
//   field appends; a single child-record field reads every repeated occurrence into the same
//   object (later values overwrite, inner lists keep appending); a scalar element overwrites.
// - Text is every direct character-data and CDATA child concatenated, untrimmed.
// - Numbers and booleans are trimmed; empty reads 0 or false; anything else that does not
//   parse (locale-free) fails the whole decode. Booleans: 1 0 t f T F true false TRUE FALSE
//   True False.
// - A strict record (kStrict) fails on a root whose local name differs from kElement's:
//   "expected element type <AdminOrg> but have <Org>". An empty body gives "EOF".
// - The document is outside input: a document type declaration is refused (so no entity can
//   be defined, let alone expanded; only the five predefined entities and character
//   references are known), and Limits bound its size and element depth before any field is
//   filled.
//
// Writing (Encode): attribute fields in field order, then element fields in field order.
// kAlways writes "", 0 and false; kOmitEmpty (the default) leaves them out. An absent child
// record or an empty list is never written; a present but empty child is. An empty element is
// "<X></X>". Booleans "true"/"false", integers in decimal, doubles in the shortest form that
// reads back ('g' style: exponent form below 1e-4 and from 1e+06 on, as Go's
// FormatFloat(f, 'g', -1, 64)). Escaping: & < > "
// ' as &amp; &lt; &gt; &#34; &#39;, TAB LF CR as &#x9; &#xA; &#xD;, invalid UTF-8 and
// characters XML cannot hold as U+FFFD. WriteOptions give the line prefix and the indent per
// level (both empty: one line); fields flagged kSecret are written "*****" when mask_secrets
// is set, which is how a loggable copy of a body is made.
//
// Everything here is a pure function of its arguments; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::lib::xmlrec {

enum class Kind : uint8_t { kAttr, kElem, kList, kText };

enum Flags : unsigned {
  kOmitEmpty = 0,
  kAlways = 1u << 0,  // written even when empty
  kSecret = 1u << 1,  // masked in diagnostic copies
};

template <class R, class M>
struct Field {
  const char* name;
  M R::*member;
  Kind kind;
  unsigned flags;
};

template <class R, class M>
constexpr Field<R, M> Attr(const char* name, M R::*member, unsigned flags = kOmitEmpty) {
  return {name, member, Kind::kAttr, flags};
}
template <class R, class M>
constexpr Field<R, M> Elem(const char* name, M R::*member, unsigned flags = kOmitEmpty) {
  return {name, member, Kind::kElem, flags};
}
template <class R, class M>
constexpr Field<R, M> List(const char* name, M R::*member, unsigned flags = kOmitEmpty) {
  return {name, member, Kind::kList, flags};
}
template <class R, class M>
constexpr Field<R, M> Text(M R::*member, unsigned flags = kOmitEmpty) {
  return {"", member, Kind::kText, flags};
}

// Specialised for every record (see the header comment).
template <class R>
struct Schema;

// Bounds on one document, checked on the raw text before a tree is built. The tree of pugixml
// costs about 50 bytes per element or attribute, so max_items bounds its memory (~50 MB).
struct Limits {
  size_t max_bytes = 16 << 20;     // bytes of one document
  size_t max_depth = 128;          // element nesting
  size_t max_items = 1'000'000;    // elements and attributes (0: no bound)
};

struct WriteOptions {
  std::string prefix;  // put before every line
  std::string indent;  // added per level of nesting
  bool mask_secrets = false;
};

// "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" (no line end).
inline constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// The local part of a name: after the first ':' when it is neither first nor last.
std::string_view LocalName(std::string_view name);

// Text as XML character data or an attribute value (the escaping set above).
void AppendEscaped(std::string& out, std::string_view text);

// The shortest text that reads back as the double ('g' style).
std::string FormatDouble(double v);

namespace detail {

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T, class = void>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<T, std::void_t<typename T::value_type, decltype(std::declval<T&>().push_back(
                                                               std::declval<typename T::value_type>()))>>
    : std::negation<std::is_same<T, std::string>> {};

template <class T>
constexpr bool kIsScalar = std::is_same_v<T, std::string> || std::is_same_v<T, int64_t> ||
                           std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                           std::is_same_v<T, std::optional<int64_t>>;

// The scalar as text; nullopt when it is empty and the field may be left out.
template <class T>
std::optional<std::string> FormatScalar(const T& v, unsigned flags) {
  const bool always = (flags & kAlways) != 0;
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.empty() && !always) return std::nullopt;
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v && !always) return std::nullopt;
    return std::string(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (v == 0 && !always) return std::nullopt;
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    if (v == 0 && !always) return std::nullopt;
    return FormatDouble(v);
  } else {
    static_assert(std::is_same_v<T, std::optional<int64_t>>);
    if (!v) return std::nullopt;
    return std::to_string(*v);
  }
}

// Writes elements with the indentation rules of Go's xml.MarshalIndent: every start tag on a
// line of its own (prefix + indent x depth; no line break before the first), an element
// without child elements closed on its line, a closing tag after children on a new line, no
// trailing line end.
class Writer {
 public:
  explicit Writer(const WriteOptions& options) : options_(options) {}
  void Start(std::string_view name);
  void Attribute(std::string_view name, std::string_view value);
  void Text(std::string_view text);
  void End(std::string_view name);
  bool mask() const { return options_.mask_secrets; }
  std::string Take() { return std::move(out_); }

 private:
  void CloseStartTag();
  void NewLine(size_t depth);

  const WriteOptions& options_;
  std::string out_;
  size_t depth_ = 0;
  bool start_open_ = false;
  bool had_child_ = false;  // the element being closed had child elements
  bool first_line_ = true;
};

std::string_view Masked(std::string_view value, unsigned flags, bool mask);

template <class R>
void EncodeRecord(Writer& w, std::string_view name, const R& rec);

template <class R, class M>
void EncodeAttr(Writer& w, const R& rec, const Field<R, M>& f) {
  if constexpr (kIsScalar<M>) {
    if (f.kind != Kind::kAttr) return;
    if (auto text = FormatScalar(rec.*f.member, f.flags)) w.Attribute(f.name, Masked(*text, f.flags, w.mask()));
  }
}

template <class R, class M>
void EncodeScalarElem(Writer& w, std::string_view name, const M& v, unsigned flags) {
  if (auto text = FormatScalar(v, flags)) {
    w.Start(name);
    w.Text(Masked(*text, flags, w.mask()));
    w.End(name);
  }
}

template <class R, class M>
void EncodeChild(Writer& w, const R& rec, const Field<R, M>& f) {
  const M& v = rec.*f.member;
  if (f.kind == Kind::kText) {
    if constexpr (kIsScalar<M>) {
      if (auto text = FormatScalar(v, f.flags | kAlways)) w.Text(Masked(*text, f.flags, w.mask()));
    }
    return;
  }
  if (f.kind == Kind::kAttr) return;
  if constexpr (kIsScalar<M>) {
    EncodeScalarElem<R, M>(w, f.name, v, f.flags);
  } else if constexpr (IsSharedPtr<M>::value) {
    if (v) EncodeRecord(w, f.name, *v);
  } else {
    static_assert(IsVector<M>::value, "unsupported member type");
    using E = typename M::value_type;
    for (const auto& item : v) {
      if constexpr (IsSharedPtr<E>::value) {
        if (item) EncodeRecord(w, f.name, *item);
      } else {
        EncodeScalarElem<R, E>(w, f.name, item, f.flags | kAlways);
      }
    }
  }
}

template <class R>
void EncodeRecord(Writer& w, std::string_view name, const R& rec) {
  w.Start(name);
  std::apply([&](const auto&... f) { (EncodeAttr(w, rec, f), ...); }, Schema<R>::kFields);
  std::apply([&](const auto&... f) { (EncodeChild(w, rec, f), ...); }, Schema<R>::kFields);
  w.End(name);
}

}  // namespace detail

// The record as an element (no declaration). The element name is `name` when given, else the
// record's own.
template <class R>
std::string Encode(const R& rec, const WriteOptions& options = {}, std::string_view name = {}) {
  if constexpr (Schema<R>::kElement != nullptr) {
    if (name.empty()) name = Schema<R>::kElement;
  }
  detail::Writer w(options);
  detail::EncodeRecord(w, name, rec);
  return w.Take();
}

}  // namespace tolvo::lib::xmlrec
