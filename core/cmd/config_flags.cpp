#include "core/cmd/config_flags.h"

#include <string>

namespace tolvo::cmd {
namespace {

lib::value::Value AsBound(const Flag& f, const lib::value::Value& v) {
  if (f.kind == FlagKind::kUint32) return lib::value::Value(std::to_string(v.AsInt()));
  return v;
}

}  // namespace

lib::value::Value ConfigFlags::Get(std::string_view name) const {
  const Flag* f = flags_.Lookup(name);
  return f == nullptr ? lib::value::Value() : AsBound(*f, f->value);
}

lib::value::Value ConfigFlags::Default(std::string_view name) const {
  const Flag* f = flags_.Lookup(name);
  return f == nullptr ? lib::value::Value() : AsBound(*f, f->default_value);
}

}  // namespace tolvo::cmd
