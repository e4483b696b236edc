// The parsed flags of a command as the configuration loader reads them.
//
//   ConfigFlags flags(inv.flags);
//   Error err = config::LoadConfigFull("daemon", false, &flags, {});
#pragma once

#include <string_view>

#include "core/cmd/flags/flagset.h"
#include "core/pkg/config/config.h"

namespace tolvo::cmd {

// A config::FlagSource over a FlagSet (which must outlive it). Values come in the kinds the
// loader binds: booleans, signed integers and lists as they are, unsigned integers as their
// decimal text.
class ConfigFlags : public config::FlagSource {
 public:
  explicit ConfigFlags(const FlagSet& flags) : flags_(flags) {}

  bool Has(std::string_view name) const override { return flags_.Has(name); }
  bool Changed(std::string_view name) const override { return flags_.Changed(name); }
  lib::value::Value Get(std::string_view name) const override;
  lib::value::Value Default(std::string_view name) const override;

 private:
  const FlagSet& flags_;
};

}  // namespace tolvo::cmd
