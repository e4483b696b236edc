// The registration: each supported family gets its own provider from GetPlatformProvider.
#include "core/pkg/node/setup/distros/distros.h"

#include <gtest/gtest.h>

#include "core/pkg/node/setup/distros/debian.h"
#include "core/pkg/node/setup/distros/fedora.h"
#include "core/pkg/node/setup/distros/suse.h"
#include "core/pkg/node/setup/distros/test/table.h"

namespace tolvo::setup::distros {
namespace {

TEST(Registry, EachFamilyGetsItsProvider) {
  testing::Node node;
  RegisterDistributionProviders();
  // The loop variable is a std::string, so the comparisons with == below compare text and not
  // pointers.
  for (const std::string family : {"debian", "fedora", "suse"}) {
    SCOPED_TRACE(family);
    // Only OsDistroBasedOn changes between rounds. The rest stays the Debian platform, so the
    // provider has to follow the family field alone.
    system::Platform p = testing::DebianPlatform();
    p.OsDistroBasedOn = family;
    system::SetHostPlatform(p);
    auto provider = GetPlatformProvider(exe::NewContext());
    ASSERT_TRUE(provider) << provider.error().Text();
    PlatformProvider* raw = provider->get();
    // GetPlatformProvider hands back the base type, so the family shows only in the dynamic type.
    // For "fedora" the first comparison fails and the second branch casts to
    // FedoraPlatformProvider; "suse" falls through to the last.
    const bool right = family == "debian"   ? dynamic_cast<DebianPlatformProvider*>(raw) != nullptr
                       : family == "fedora" ? dynamic_cast<FedoraPlatformProvider*>(raw) != nullptr
                                            : dynamic_cast<SusePlatformProvider*>(raw) != nullptr;
    EXPECT_TRUE(right);
    EXPECT_EQ((*provider)->GetPlatform()->OsDistroBasedOn, family);
  }
  for (const char* family : {"debian", "fedora", "suse"})
    ASSERT_FALSE(RegisterPlatformProvider(family, nullptr));
}

}  // namespace
}  // namespace tolvo::setup::distros
