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
// elements of records or scalars), Text (the element's character data), Rest (an Unmodelled
// member: what the record does not model, kept for writing back), Name (an ElementName
// member: the element's own name and namespace as read; a record read with a name is written
// under it, one built without one under the name its holder gives). Member types:
// std::string, int64_t, bool, double, std::optional<int64_t>, std::shared_ptr<R> for a child
// record (so absent and present-but-empty differ), and vectors of std::shared_ptr<R> or of
// std::string (or a type derived from such a vector).
//
// Reading (Decode, in decode.h):
// - Names match by local part (the text after the first ':' when that colon is neither first
//   nor last), whatever the prefix. A field whose XML name holds a ':' is written only, never
//   read. Attribute "xmlns" fills a field named "xmlns"; "xmlns:p" attributes fill nothing.
// - Attributes in document order, then children in order; unknown names are ignored, unless
//   the record has a Rest field: then every attribute no field takes (namespace declarations
//   included) and every child element no field takes is kept there, the element as its raw
//   XML (its text re-escaped by the rules of pugixml, which leaves well-formed input as it
//   was) with the position it had after the modelled elements before it. A list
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
// Writing (Encode): attribute fields in field order, then the kept attributes in their order
// (but none of a name already written), then element fields in field order, each kept element
// right after the occurrence of the modelled field it followed when read (after the field's
// place when that field is now empty), so a document read and written back keeps its unknown
// elements in order. A field that is only written (prefixed name) is left out when a kept
// element has its local name: the element as read goes back instead.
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
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::lib::xmlrec {

enum class Kind : uint8_t { kAttr, kElem, kList, kText, kRest, kName };

// The name a record's element was read with (prefix included) and the namespace that name is
// in there (from the nearest declaration of its prefix, or of the default namespace).
struct ElementName {
  std::string name;
  std::string space;
};

// What a record read but does not model, kept so that a record read, edited and sent back
// loses nothing: attributes (name and value, in document order) and child elements as their
// raw XML, each placed after the occurrence of the modelled field it followed.
struct Unmodelled {
  static constexpr size_t kBeforeAll = static_cast<size_t>(-1);
  struct Element {
    size_t after_field = kBeforeAll;  // index in the schema's fields; kBeforeAll: before the first
    size_t occurrence = 0;            // which occurrence of that field it followed
    std::string name;                 // as read, prefix included
    std::string xml;
  };
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Element> elements;
  bool empty() const { return attributes.empty() && elements.empty(); }
};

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
// Where the record keeps what it does not model (an Unmodelled member); see the header comment.
template <class R>
constexpr Field<R, Unmodelled> Rest(Unmodelled R::*member) {
  return {"", member, Kind::kRest, kOmitEmpty};
}

// Where the record keeps the name it was read with (an ElementName member).
template <class R>
constexpr Field<R, ElementName> Name(ElementName R::*member) {
  return {"", member, Kind::kName, kOmitEmpty};
}

// Specialised for every record (see the header comment).
template <class R>
struct Schema;

// Bounds on one document, checked on the raw text before a tree is built. The tree of pugixml
// costs about 50 bytes per element or attribute, so max_items bounds its memory (~50 MB).
struct Limits {
  size_t max_bytes = 16 << 20;   // bytes of one document
  size_t max_depth = 128;        // element nesting
  size_t max_items = 1'000'000;  // elements and attributes (0: no bound)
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
struct IsVector<T,
                std::void_t<typename T::value_type, decltype(std::declval<T&>().push_back(
                                                        std::declval<typename T::value_type>()))>>
    : std::negation<std::is_same<T, std::string>> {};

template <class T>
constexpr bool kIsScalar =
    std::is_same_v<T, std::string> || std::is_same_v<T, int64_t> || std::is_same_v<T, bool> ||
    std::is_same_v<T, double> || std::is_same_v<T, std::optional<int64_t>>;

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
  // A complete element as it was read, on a line of its own at the current depth.
  void Raw(std::string_view xml);
  bool HasAttribute(std::string_view name) const;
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
  std::vector<std::string> attributes_;  // of the start tag being written
};

// The record's member of type T (its Unmodelled or its ElementName), or null when its schema
// has none.
template <class T, class R>
const T* MemberOfType(const R& rec) {
  const T* out = nullptr;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           if constexpr (std::is_same_v<std::remove_cvref_t<decltype(rec.*f.member)>, T>)
             out = &(rec.*f.member);
         }()),
         ...);
      },
      Schema<R>::kFields);
  return out;
}
template <class R>
const Unmodelled* RestOf(const R& rec) {
  return MemberOfType<Unmodelled>(rec);
}
template <class R>
const ElementName* NameOf(const R& rec) {
  return MemberOfType<ElementName>(rec);
}

// True when a kept element stands for a field that is only written (a prefixed name): the
// element as read is written in its place, so it is neither lost nor written twice.
inline bool KeptInstead(const Unmodelled* rest, const char* field_name) {
  if (rest == nullptr || std::string_view(field_name).find(':') == std::string_view::npos)
    return false;
  const std::string_view local = LocalName(field_name);
  for (const auto& e : rest->elements) {
    if (LocalName(e.name) == local) return true;
  }
  return false;
}

inline void EmitUnmodelled(Writer& w, const Unmodelled* rest, size_t field, size_t from,
                           size_t to) {
  if (rest == nullptr) return;
  for (const auto& e : rest->elements) {
    if (e.after_field == field && e.occurrence >= from && e.occurrence < to) w.Raw(e.xml);
  }
}

std::string_view Masked(std::string_view value, unsigned flags, bool mask);

template <class R>
void EncodeRecord(Writer& w, std::string_view name, const R& rec);

template <class R, class M>
void EncodeAttr(Writer& w, const R& rec, const Field<R, M>& f) {
  if constexpr (kIsScalar<M>) {
    if (f.kind != Kind::kAttr) return;
    if (auto text = FormatScalar(rec.*f.member, f.flags))
      w.Attribute(f.name, Masked(*text, f.flags, w.mask()));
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
void EncodeChild(Writer& w, const R& rec, const Field<R, M>& f, size_t index,
                 const Unmodelled* rest) {
  const M& v = rec.*f.member;
  constexpr size_t kAll = static_cast<size_t>(-1);
  if constexpr (std::is_same_v<M, Unmodelled> || std::is_same_v<M, ElementName>) {
    return;
  } else {
    if (f.kind == Kind::kText) {
      if constexpr (kIsScalar<M>) {
        if (auto text = FormatScalar(v, f.flags | kAlways))
          w.Text(Masked(*text, f.flags, w.mask()));
      }
      return;
    }
    if (f.kind == Kind::kAttr) return;
    if (f.kind == Kind::kElem && KeptInstead(rest, f.name)) {
      EmitUnmodelled(w, rest, index, 0, kAll);
      return;
    }
    if constexpr (kIsScalar<M>) {
      EncodeScalarElem<R, M>(w, f.name, v, f.flags);
      EmitUnmodelled(w, rest, index, 0, kAll);
    } else if constexpr (IsSharedPtr<M>::value) {
      if (v) EncodeRecord(w, f.name, *v);
      EmitUnmodelled(w, rest, index, 0, kAll);
    } else {
      static_assert(IsVector<M>::value, "unsupported member type");
      using E = typename M::value_type;
      size_t k = 0;
      for (const auto& item : v) {
        if constexpr (IsSharedPtr<E>::value) {
          if (item) EncodeRecord(w, f.name, *item);
        } else {
          EncodeScalarElem<R, E>(w, f.name, item, f.flags | kAlways);
        }
        EmitUnmodelled(w, rest, index, k, k + 1);
        ++k;
      }
      EmitUnmodelled(w, rest, index, k, kAll);
    }
  }
}

template <class R>
void EncodeRecord(Writer& w, std::string_view name, const R& rec) {
  const Unmodelled* rest = RestOf(rec);
  if (const ElementName* own = NameOf(rec); own != nullptr && !own->name.empty()) name = own->name;
  w.Start(name);
  std::apply([&](const auto&... f) { (EncodeAttr(w, rec, f), ...); }, Schema<R>::kFields);
  if (rest != nullptr) {
    // A declaration or attribute the record now writes itself is not written twice.
    for (const auto& [attr, value] : rest->attributes) {
      if (!w.HasAttribute(attr)) w.Attribute(attr, value);
    }
  }
  EmitUnmodelled(w, rest, Unmodelled::kBeforeAll, 0, static_cast<size_t>(-1));
  [&]<size_t... I>(std::index_sequence<I...>) {
    (EncodeChild(w, rec, std::get<I>(Schema<R>::kFields), I, rest), ...);
  }
  (std::make_index_sequence<
      std::tuple_size_v<std::remove_cvref_t<decltype(Schema<R>::kFields)>>>{});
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
