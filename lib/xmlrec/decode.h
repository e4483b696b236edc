// The reading half of xmlrec (rules in xmlrec.h). It includes pugixml, so only the source
// files that instantiate Decode for their records include it; their headers declare the
// instantiations they offer.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "lib/xmlrec/xmlrec.h"

namespace tolvo::lib::xmlrec {
namespace detail {

// Parses the document within the limits; root is its element. An empty document (or one
// without an element) gives "EOF".
Error Parse(std::string_view body, pugi::xml_document& doc, pugi::xml_node& root,
            const Limits& limits);
// The element as XML text, unindented.
std::string RawXml(pugi::xml_node n);
// Every direct character-data and CDATA child, concatenated.
std::string TextOf(pugi::xml_node n);
Error ParseInt(std::string_view s, int64_t& out);
Error ParseBool(std::string_view s, bool& out);
Error ParseDouble(std::string_view s, double& out);

template <class T>
Error ParseScalar(std::string_view text, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out.assign(text);
    return {};
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return ParseInt(text, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return ParseBool(text, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return ParseDouble(text, out);
  } else {
    static_assert(std::is_same_v<T, std::optional<int64_t>>);
    int64_t v = 0;
    if (auto err = ParseInt(text, v)) return err;
    out = v;
    return {};
  }
}

// True when a field of that XML name is filled from a node of that local name.
inline bool Matches(const char* field_name, std::string_view local) {
  return std::strchr(field_name, ':') == nullptr && local == field_name;
}

template <class R>
Error DecodeInto(pugi::xml_node n, R& rec);

template <class R, class M>
bool DecodeAttr(R& rec, const Field<R, M>& f, std::string_view local, const char* value,
                Error& err) {
  if constexpr (kIsScalar<M>) {
    if (f.kind == Kind::kAttr && Matches(f.name, local)) {
      err = ParseScalar(value, rec.*f.member);
      return true;
    }
  }
  return false;
}

template <class R, class M>
bool DecodeChild(R& rec, const Field<R, M>& f, std::string_view local, pugi::xml_node child,
                 Error& err) {
  if ((f.kind != Kind::kElem && f.kind != Kind::kList) || !Matches(f.name, local)) return false;
  M& v = rec.*f.member;
  if constexpr (kIsScalar<M>) {
    err = ParseScalar(TextOf(child), v);
  } else if constexpr (IsSharedPtr<M>::value) {
    if (!v) v = std::make_shared<typename M::element_type>();
    err = DecodeInto(child, *v);
  } else if constexpr (IsVector<M>::value) {
    using E = typename M::value_type;
    if constexpr (IsSharedPtr<E>::value) {
      auto item = std::make_shared<typename E::element_type>();
      err = DecodeInto(child, *item);
      v.push_back(std::move(item));
    } else {
      E item{};
      err = ParseScalar(TextOf(child), item);
      v.push_back(std::move(item));
    }
  }
  return true;
}

template <class R, class M>
void DecodeText(R& rec, const Field<R, M>& f, pugi::xml_node n, Error& err) {
  if constexpr (kIsScalar<M>) {
    if (f.kind == Kind::kText && !err) err = ParseScalar(TextOf(n), rec.*f.member);
  }
}

// The namespace of the element's name: the nearest declaration of its prefix (or of the
// default namespace) on it or an ancestor; "" when none is in scope.
std::string NamespaceOf(pugi::xml_node n);

template <class R>
Error DecodeInto(pugi::xml_node n, R& rec) {
  constexpr auto& fields = Schema<R>::kFields;
  if (auto* own = const_cast<ElementName*>(NameOf(rec)))
    *own = ElementName{n.name(), NamespaceOf(n)};
  constexpr size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  auto* rest = const_cast<Unmodelled*>(RestOf(rec));
  Error err;
  for (pugi::xml_attribute a = n.first_attribute(); a && !err; a = a.next_attribute()) {
    std::string_view name = a.name();
    bool taken = false;
    if (!name.starts_with("xmlns:")) {
      const std::string_view local = LocalName(name);
      taken = std::apply(
          [&](const auto&... f) { return (DecodeAttr(rec, f, local, a.value(), err) || ...); },
          fields);
    }
    if (!taken && rest != nullptr) rest->attributes.emplace_back(name, a.value());
  }
  size_t last = Unmodelled::kBeforeAll;
  size_t seen[kFieldCount + 1] = {};
  for (pugi::xml_node c = n.first_child(); c && !err; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view local = LocalName(c.name());
    size_t matched = Unmodelled::kBeforeAll;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((DecodeChild(rec, std::get<I>(fields), local, c, err) ? (matched = I, true) : false) || ...);
    }
    (std::make_index_sequence<kFieldCount>{});
    if (matched != Unmodelled::kBeforeAll) {
      last = matched;
      ++seen[matched];
    } else if (rest != nullptr) {
      rest->elements.push_back(
          {last, last == Unmodelled::kBeforeAll ? 0 : seen[last] - 1, c.name(), RawXml(c)});
    }
  }
  std::apply([&](const auto&... f) { (DecodeText(rec, f, n, err), ...); }, fields);
  return err;
}

}  // namespace detail

// Reads the document into rec (fields the document does not name keep their values).
template <class R>
Error Decode(std::string_view body, R& rec, const Limits& limits = {}) {
  pugi::xml_document doc;
  pugi::xml_node root;
  if (auto err = detail::Parse(body, doc, root, limits)) return err;
  if constexpr (Schema<R>::kStrict) {
    const std::string_view want = LocalName(Schema<R>::kElement);
    const std::string_view have = LocalName(root.name());
    if (want != have) {
      return Error::New("expected element type <" + std::string(want) + "> but have <" +
                        std::string(have) + ">");
    }
  }
  return detail::DecodeInto(root, rec);
}

}  // namespace tolvo::lib::xmlrec
