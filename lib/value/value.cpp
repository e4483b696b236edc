/*
 * Implements reading, writing and comparing of a Value on top of its variant. Readers return the
 * held data or a fallback without changing the value, while Set and Push go through MutMap and
 * MutList, which first make the container unshared. The size, truth, equality and type name of a
 * value are chosen by kind(), which is the variant's index, so the order of Kind and that of the
 * alternatives must match.
 */
#include "lib/value/value.h"

namespace tolvo::lib::value {

namespace {
// Shared fallbacks that let AsString, AsList and AsMap return a reference even when the kind is
// wrong.
const std::string kEmptyString;
const List kEmptyList;
const Map kEmptyMap;
}  // namespace

// Built on the first call and the same object ever after, so the reference can be kept.
const Value& Null() {
  static const Value v;
  return v;
}

bool Value::AsBool() const noexcept {
  const bool* b = std::get_if<bool>(&v_);
  return b != nullptr && *b;
}

int64_t Value::AsInt() const noexcept {
  if (const auto* i = std::get_if<int64_t>(&v_)) return *i;
  // A double is cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
  if (const auto* d = std::get_if<double>(&v_)) return static_cast<int64_t>(*d);
  return 0;
}

double Value::AsDouble() const noexcept {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  return 0;
}

const std::string& Value::AsString() const noexcept {
  const auto* s = std::get_if<std::string>(&v_);
  return s != nullptr ? *s : kEmptyString;
}

const List& Value::AsList() const noexcept {
  const auto* l = std::get_if<std::shared_ptr<List>>(&v_);
  return l != nullptr ? **l : kEmptyList;
}

const Map& Value::AsMap() const noexcept {
  const auto* m = std::get_if<std::shared_ptr<Map>>(&v_);
  return m != nullptr ? **m : kEmptyMap;
}

// Copies the list only when another Value shares it, and the copy is shallow: nested containers
// stay shared until they are written themselves. Fetch the reference again after copying the
// Value, since writes through an old one would show in the copy too.
List& Value::MutList() {
  auto* l = std::get_if<std::shared_ptr<List>>(&v_);
  if (l == nullptr) {
    v_ = std::make_shared<List>();
    // The assignment replaced the variant's content, so the pointer has to be looked up again.
    l = std::get_if<std::shared_ptr<List>>(&v_);
  } else if (l->use_count() > 1) {
    *l = std::make_shared<List>(**l);
  }
  return **l;
}

Map& Value::MutMap() {
  auto* m = std::get_if<std::shared_ptr<Map>>(&v_);
  if (m == nullptr) {
    v_ = std::make_shared<Map>();
    m = std::get_if<std::shared_ptr<Map>>(&v_);
  } else if (m->use_count() > 1) {
    *m = std::make_shared<Map>(**m);
  }
  return **m;
}

// The pointer leads into the map itself, so don't keep it across a write to this value.
const Value* Value::Find(std::string_view key) const {
  const auto* m = std::get_if<std::shared_ptr<Map>>(&v_);
  if (m == nullptr) return nullptr;
  auto it = (*m)->find(key);
  return it == (*m)->end() ? nullptr : &it->second;
}

void Value::Set(std::string key, Value v) { MutMap()[std::move(key)] = std::move(v); }

// As v is a separate Value, pushing a list onto itself makes no cycle: the sharing forces a copy,
// and [1] becomes [1, [1]].
void Value::Push(Value v) { MutList().push_back(std::move(v)); }

size_t Value::size() const noexcept {
  switch (kind()) {
    case Kind::kString: return AsString().size();
    case Kind::kList: return AsList().size();
    case Kind::kMap: return AsMap().size();
    default: return 0;
  }
}

bool Value::Truthy() const noexcept {
  switch (kind()) {
    case Kind::kNull: return false;
    case Kind::kBool: return AsBool();
    case Kind::kInt: return AsInt() != 0;
    case Kind::kDouble: return AsDouble() != 0;
    default: return size() != 0;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) {
    // Two ints are compared as ints because large ones, such as 2^53 and 2^53 + 1, would become
    // the same double.
    if (a.IsInt() && b.IsInt()) return a.AsInt() == b.AsInt();
    return a.AsDouble() == b.AsDouble();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.AsBool() == b.AsBool();
    case Kind::kString: return a.AsString() == b.AsString();
    // Items are compared with this same operator, so [1] equals [1.0], and a list holding a NaN
    // differs even from its own copy.
    case Kind::kList: return a.AsList() == b.AsList();
    case Kind::kMap: return a.AsMap() == b.AsMap();
    default: return false;
  }
}

std::string_view Value::TypeName() const noexcept {
  switch (kind()) {
    case Kind::kNull: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kDouble: return "float64";
    case Kind::kString: return "string";
    case Kind::kList: return "[]interface {}";
    case Kind::kMap: return "map[string]interface {}";
  }
  return "<nil>";
}

}  // namespace tolvo::lib::value
