// XML records described as data and read and written by one engine.
//
// A record is a plain struct; its XML form is a RecordType: the element name (or none: any
// root is accepted), whether the root name is checked, and one FieldInfo per field, in field
// order. A specialisation of Schema<R> hands it out:
//
//   struct Link { std::string HREF, Type, Rel; };
//   template <> struct xmlrec::Schema<Link> {
//     static const xmlrec::RecordType& Type() {
//       using R = Link;
//       static const xmlrec::RecordType t = xmlrec::MakeRecordType("Link", /*strict=*/false, {
//           xmlrec::Attr("href", &R::HREF, xmlrec::kAlways),
//           xmlrec::Attr("type", &R::Type),                      // omitted when empty
//           xmlrec::Attr("rel", &R::Rel, xmlrec::kAlways)});
//       return t;
//     }
//   };
//   Link l;  Error err = xmlrec::Decode(body, l);   std::string xml = xmlrec::Encode(l, {});
//
// Decode and Encode are thin templates over one engine that walks the description (the
// member of a field is found by its offset), so a record costs its table, not a copy of the
// engine.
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
// Reading:
// - Names match by local part (the text after the first ':' when that colon is neither first
//   nor last), whatever the prefix. A field whose XML name holds a ':' is written only, never
//   read, unless it is flagged kRead (then its local part is read like any other name).
//   Attribute "xmlns" fills a field named "xmlns"; "xmlns:p" attributes fill nothing.
// - Attributes in document order, then children in order; unknown names are ignored, unless
//   the record has a Rest field: then every attribute no field takes (namespace declarations
//   included), every child element no field takes (as its raw XML, comments and processing
//   instructions inside it included, with the position it had after the modelled element
//   before it), every comment and processing instruction directly inside the record (the same
//   way) and the attributes of scalar elements are kept
//   there, each with the namespace declarations in scope where it was read that it uses, so
//   that it means the same wherever it is written (an element read where no default namespace
//   was declared gets xmlns="" where it is written inside one). Such a record also remembers
//   the namespace of its own element and of its scalar elements as read, and writes each back
//   in it whatever the default namespace where it is written (see Unmodelled::space). When nodes of
//   the record's own namespaces (its element's and RecordType::spaces; an unprefixed attribute is
//   the element's own) and nodes of another namespace both carry a field's local name, only the own
//   ones fill the field and the others are kept as read (or ignored without a Rest field); a name
//   that only one namespace carries fills the field whatever its namespace. A list field appends; a
//   single child-record field reads every repeated occurrence into the same object (later values
//   overwrite, inner lists keep appending); a scalar element overwrites.
// - Text is every direct character-data and CDATA child concatenated, untrimmed.
// - Numbers and booleans are trimmed; empty reads 0 or false; anything else that does not
//   parse (locale-free) fails the whole decode. Booleans: 1 0 t f T F true false TRUE FALSE
//   True False.
// - A strict record fails on a root whose local name differs from its element's:
//   "expected element type <AdminOrg> but have <Org>". An empty body gives "EOF".
// - An element that names one attribute twice (or two attributes of one namespace and local
//   name under two prefixes), a prefix that no declaration in scope binds, and a declaration
//   that rebinds "xml" or declares "xmlns" (or binds their namespaces elsewhere) are refused.
// - The document is outside input: a document type declaration is refused (so no entity can
//   be defined, let alone expanded); a reference other than the five predefined entities and a
//   character reference to a character XML can hold is refused with its line, as is a
//   document in another encoding than UTF-8 (declared, or UTF-16 and UTF-32 by their first
//   bytes); and Limits bound its size and element depth before any field is filled.
//
// Writing (Encode): attribute fields in field order, then the kept attributes in their order
// (but none of a name already written), then the declarations the record and what it kept
// need that are not in scope where it is written (and, from RecordType::bindings, those of the
// prefixes its own names use), then element fields in field order, except
// that the fields a read document had take the places of those fields in the document's
// order. A kept
// element goes right after the occurrence of the modelled element it followed when read: after
// the last field of that local name (so a record converted to a form whose fields carry
// prefixes, or come in another order, keeps each kept element beside the element it followed),
// after the field's place when that field is now empty, and at the end when the record has no
// field of that name. A field that is only written (prefixed name) is left out when a kept
// element has its local name (other than one of another namespace kept beside the field's
// own): the element as read goes back instead.
// kAlways writes "", 0 and false; kOmitEmpty (the default) leaves them out, unless the record
// was read from a document that had them (a record with a Rest field remembers which). An absent
// child record or an empty list is never written; a present but empty child is. An empty element is
// "<X></X>". Booleans "true"/"false", integers in decimal, doubles in the shortest form that
// reads back ('g' style: exponent form below 1e-4 and from 1e+06 on, as Go's
// FormatFloat(f, 'g', -1, 64)). Escaping: & < > "
// ' as &amp; &lt; &gt; &#34; &#39;, TAB LF CR as &#x9; &#xA; &#xD;, invalid UTF-8 and
// characters XML cannot hold as U+FFFD. WriteOptions give the line prefix and the indent per
// level (both empty: one line).
//
// A loggable copy (mask_secrets): fields flagged kSecret, the text of elements whose local
// name WriteOptions::secret_elements lists, and the "value" attributes of an element that
// carries password="true" (an OVF property) and of its descendants are written "*****",
// in modelled and kept content alike.
//
// Everything here is a pure function of its arguments; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::lib::xmlrec {

enum class Kind : uint8_t { kAttr, kElem, kList, kText, kRest, kName };

// What the member of a field is.
enum class Type : uint8_t {
  kString,
  kInt,
  kBool,
  kDouble,
  kOptInt,
  kRecord,      // std::shared_ptr<R>
  kRecordList,  // vector of std::shared_ptr<R>
  kStringList,  // vector of std::string
  kRest,        // Unmodelled
  kName,        // ElementName
};

// Namespace declarations: ("xmlns" or "xmlns:p", namespace name).
using Declarations = std::vector<std::pair<std::string, std::string>>;

// The name a record's element was read with (prefix included) and the namespace that name is
// in there (from the nearest declaration of its prefix, or of the default namespace).
struct ElementName {
  std::string name;
  std::string space;
};

// What a record read but does not model, kept so that a record read, edited and sent back
// loses nothing.
struct Unmodelled {
  struct Element {
    std::string after;      // local name of the modelled element it followed ("": first)
    size_t occurrence = 0;  // which occurrence of that element it followed
    std::string name;       // as read, prefix included
    std::string xml;        // the element as read
    Declarations scope;     // declarations of its ancestors that it uses
    // Kept because a node of the record's own namespaces carried the same field name: it
    // never stands in for a field of its local name.
    bool foreign = false;
  };
  // The attributes of a modelled scalar element (ovf:required on vmw:CoresPerSocket).
  struct ElementAttributes {
    std::string field;  // local name of the element
    size_t occurrence = 0;
    std::vector<std::pair<std::string, std::string>> attributes;
  };
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Element> elements;
  std::vector<ElementAttributes> element_attributes;
  // Declarations of the record's ancestors that its own name, its kept attributes and its
  // fields' prefixes use (the default namespace is not among them: see `space`).
  Declarations scope;
  // The namespace the record's element was in where it was read and the prefix it had there;
  // none for a record made in code. An element written under an unprefixed name goes back in
  // that namespace: where the default namespace there is another, it takes the prefix it was
  // read with when that prefix is bound to its namespace there, else declares its namespace the
  // default (or, where the record itself declares another default, binds its prefix).
  std::optional<std::string> space;
  std::string prefix;
  // Modelled attributes read under a prefixed name (field name, name as read): written back
  // under that name, so that they stay in the namespace they were read in.
  std::vector<std::pair<std::string_view, std::string>> attribute_names;
  // The same for the modelled scalar elements (per local name and occurrence).
  struct ElementSpace {
    std::string_view field;
    size_t occurrence = 0;
    std::string space;
    std::string prefix;
  };
  std::vector<ElementSpace> element_spaces;
  // Local names of the modelled attributes and elements the document had: written back even
  // when empty, so that a record read and sent back keeps "<BootDelay>0</BootDelay>".
  std::vector<std::string_view> present;
  // Local names of the modelled child elements in the order the document had them: written
  // back in that order (fields the document lacked keep their places in the table).
  std::vector<std::string_view> order;
  bool empty() const {
    return attributes.empty() && elements.empty() && element_attributes.empty();
  }
};

enum Flags : unsigned {
  kOmitEmpty = 0,
  kAlways = 1u << 0,  // written even when empty
  kSecret = 1u << 1,  // masked in diagnostic copies
  kRead = 1u << 2,    // a prefixed name that is also read (by its local part)
};

struct RecordType;

// How the engine reaches a member that holds records or a list (one table per member type).
struct MemberOps {
  const RecordType& (*type)() = nullptr;             // the child record's description
  void* (*ensure)(void* member) = nullptr;           // kRecord: the child, made when absent
  const void* (*get)(const void* member) = nullptr;  // kRecord: the child or null
  void* (*append)(void* member) = nullptr;           // lists: a new last entry (record or text)
  size_t (*size)(const void* member) = nullptr;
  const void* (*at)(const void* member, size_t i) = nullptr;  // record (may be null) or text
};

struct FieldInfo {
  const char* name;
  Kind kind;
  unsigned flags;
  Type type;
  size_t offset;                   // of the member in the record
  const MemberOps* ops = nullptr;  // records and lists
};

struct RecordType {
  const char* element = nullptr;  // written under this name by default (null: the holder's)
  bool strict = false;            // the root element must be `element`
  std::vector<FieldInfo> fields;
  // A new, empty record of the type (set by the tables that can make one; tests walk all
  // records through it without a template per record).
  std::shared_ptr<void> (*make)() = nullptr;
  // Derived by MakeRecordType.
  const FieldInfo* rest = nullptr;
  const FieldInfo* own_name = nullptr;
  std::vector<bool> anchor;           // per field: the last field of its local name
  std::vector<std::string> prefixes;  // that the fields' names use
  // Namespaces besides its element's own whose nodes are the record's own (the rasd fields of
  // an ovf:Item): where nodes of these and of another namespace both carry a field's local
  // name, only these fill the field (see the header comment).
  std::vector<std::string> spaces;
  // The namespaces of prefixes that the record's own names use ({"xmlns:ovf", ...}): where
  // the record writes such a name and no declaration in scope binds its prefix, the element
  // gets the declaration.
  Declarations bindings;
};

RecordType MakeRecordType(const char* element, bool strict, std::initializer_list<FieldInfo> f);

// Specialised for every record: `static const RecordType& Type();` (see the header comment).
template <class R>
struct Schema;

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

template <class M>
constexpr Type TypeOfMember() {
  if constexpr (std::is_same_v<M, std::string>)
    return Type::kString;
  else if constexpr (std::is_same_v<M, int64_t>)
    return Type::kInt;
  else if constexpr (std::is_same_v<M, bool>)
    return Type::kBool;
  else if constexpr (std::is_same_v<M, double>)
    return Type::kDouble;
  else if constexpr (std::is_same_v<M, std::optional<int64_t>>)
    return Type::kOptInt;
  else if constexpr (std::is_same_v<M, Unmodelled>)
    return Type::kRest;
  else if constexpr (std::is_same_v<M, ElementName>)
    return Type::kName;
  else if constexpr (IsSharedPtr<M>::value)
    return Type::kRecord;
  else {
    static_assert(IsVector<M>::value, "unsupported member type");
    if constexpr (IsSharedPtr<typename M::value_type>::value)
      return Type::kRecordList;
    else {
      static_assert(std::is_same_v<typename M::value_type, std::string>, "unsupported list");
      return Type::kStringList;
    }
  }
}

template <class M>
struct Ops {
  static const MemberOps* Get() {
    if constexpr (IsSharedPtr<M>::value) {
      using C = typename M::element_type;
      static constexpr MemberOps ops{
          &Schema<C>::Type,
          [](void* m) -> void* {
            auto& p = *static_cast<M*>(m);
            if (!p) p = std::make_shared<C>();
            return p.get();
          },
          [](const void* m) -> const void* { return static_cast<const M*>(m)->get(); }};
      return &ops;
    } else if constexpr (IsVector<M>::value) {
      using E = typename M::value_type;
      if constexpr (IsSharedPtr<E>::value) {
        using C = typename E::element_type;
        static constexpr MemberOps ops{
            &Schema<C>::Type,
            nullptr,
            nullptr,
            [](void* m) -> void* {
              auto& v = *static_cast<M*>(m);
              v.push_back(std::make_shared<C>());
              return v.back().get();
            },
            [](const void* m) { return static_cast<const M*>(m)->size(); },
            [](const void* m, size_t i) -> const void* {
              return (*static_cast<const M*>(m))[i].get();
            }};
        return &ops;
      } else {
        static constexpr MemberOps ops{
            nullptr,
            nullptr,
            nullptr,
            [](void* m) -> void* {
              auto& v = *static_cast<M*>(m);
              v.emplace_back();
              return &v.back();
            },
            [](const void* m) { return static_cast<const M*>(m)->size(); },
            [](const void* m, size_t i) -> const void* { return &(*static_cast<const M*>(m))[i]; }};
        return &ops;
      }
    } else {
      return nullptr;
    }
  }
};

// One default-made record per type, from which member offsets are measured.
template <class R>
const R& Probe() {
  static const R probe{};
  return probe;
}

template <class R, class M>
FieldInfo MakeField(const char* name, M R::*member, Kind kind, unsigned flags) {
  const R& p = Probe<R>();
  const auto offset = static_cast<size_t>(reinterpret_cast<const char*>(&(p.*member)) -
                                          reinterpret_cast<const char*>(&p));
  return {name, kind, flags, TypeOfMember<M>(), offset, Ops<M>::Get()};
}

}  // namespace detail

template <class R, class M>
FieldInfo Attr(const char* name, M R::*member, unsigned flags = kOmitEmpty) {
  return detail::MakeField(name, member, Kind::kAttr, flags);
}
template <class R, class M>
FieldInfo Elem(const char* name, M R::*member, unsigned flags = kOmitEmpty) {
  return detail::MakeField(name, member, Kind::kElem, flags);
}
template <class R, class M>
FieldInfo List(const char* name, M R::*member, unsigned flags = kOmitEmpty) {
  return detail::MakeField(name, member, Kind::kList, flags);
}
template <class R, class M>
FieldInfo Text(M R::*member, unsigned flags = kOmitEmpty) {
  return detail::MakeField("", member, Kind::kText, flags);
}
// Where the record keeps what it does not model (an Unmodelled member); see the header comment.
template <class R>
FieldInfo Rest(Unmodelled R::*member) {
  return detail::MakeField("", member, Kind::kRest, kOmitEmpty);
}
// Where the record keeps the name it was read with (an ElementName member).
template <class R>
FieldInfo Name(ElementName R::*member) {
  return detail::MakeField("", member, Kind::kName, kOmitEmpty);
}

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
  // Local names of elements whose text is secret (masked with mask_secrets).
  std::vector<std::string> secret_elements = {};
};

// "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" (no line end).
inline constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// The local part of a name: after the first ':' when it is neither first nor last.
std::string_view LocalName(std::string_view name);

// Text as XML character data or an attribute value (the escaping set above).
void AppendEscaped(std::string& out, std::string_view text);

// The shortest text that reads back as the double ('g' style).
std::string FormatDouble(double v);

// The engine: reads a document into the record at `rec`, described by `type`.
Error DecodeAs(std::string_view body, const RecordType& type, void* rec, const Limits& limits);
// The record at `rec` as an element named `name` (empty: the type's element).
std::string EncodeAs(const RecordType& type, const void* rec, const WriteOptions& options,
                     std::string_view name);

// Reads the document into rec (fields the document does not name keep their values).
template <class R>
Error Decode(std::string_view body, R& rec, const Limits& limits = {}) {
  return DecodeAs(body, Schema<R>::Type(), &rec, limits);
}

// The record as an element (no declaration). The element name is `name` when given, else the
// record's own.
template <class R>
std::string Encode(const R& rec, const WriteOptions& options = {}, std::string_view name = {}) {
  return EncodeAs(Schema<R>::Type(), &rec, options, name);
}

}  // namespace tolvo::lib::xmlrec
