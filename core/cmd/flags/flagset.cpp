#include "core/cmd/flags/flagset.h"

#include <algorithm>
#include <utility>

namespace tolvo::cmd {

using lib::value::Value;

std::string_view FlagKindName(FlagKind kind) {
  switch (kind) {
    case FlagKind::kBool: return "bool";
    case FlagKind::kString: return "string";
    case FlagKind::kInt: return "int";
    case FlagKind::kUint32: return "uint32";
    case FlagKind::kStringList: return "strings";
  }
  return "unknown";
}

void FlagSet::Add(Flag flag) {
  auto it = std::lower_bound(flags_.begin(), flags_.end(), flag.name,
                             [](const Flag& f, const std::string& n) { return f.name < n; });
  if (it != flags_.end() && it->name == flag.name) {
    *it = std::move(flag);
  } else {
    flags_.insert(it, std::move(flag));
  }
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = std::lower_bound(flags_.begin(), flags_.end(), name,
                             [](const Flag& f, std::string_view n) { return f.name < n; });
  if (it != flags_.end() && it->name == name) return &*it;
  return nullptr;
}

bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f != nullptr && f->changed;
}

Value FlagSet::Get(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f != nullptr ? f->value : Value();
}

Result<const Flag*> FlagSet::Typed(std::string_view name, FlagKind kind,
                                   std::string_view want) const {
  const Flag* f = Lookup(name);
  if (f == nullptr) return Fail(Error::New("flag accessed but not defined: " + std::string(name)));
  bool ok = f->kind == kind || (kind == FlagKind::kInt && f->kind == FlagKind::kUint32);
  if (!ok) {
    return Fail(Error::New("trying to get " + std::string(want) + " value of flag of type " +
                           std::string(FlagKindName(f->kind))));
  }
  return f;
}

Result<bool> FlagSet::GetBool(std::string_view name) const {
  auto f = Typed(name, FlagKind::kBool, "bool");
  if (!f) return Fail(f.error());
  return (*f)->value.AsBool();
}

Result<std::string> FlagSet::GetString(std::string_view name) const {
  auto f = Typed(name, FlagKind::kString, "string");
  if (!f) return Fail(f.error());
  return (*f)->value.AsString();
}

Result<int64_t> FlagSet::GetInt(std::string_view name) const {
  auto f = Typed(name, FlagKind::kInt, "int");
  if (!f) return Fail(f.error());
  return (*f)->value.AsInt();
}

Result<std::vector<std::string>> FlagSet::GetStringList(std::string_view name) const {
  auto f = Typed(name, FlagKind::kStringList, "strings");
  if (!f) return Fail(f.error());
  std::vector<std::string> out;
  for (const Value& v : (*f)->value.AsList()) out.push_back(v.AsString());
  return out;
}

}  // namespace tolvo::cmd
