// The distribution providers of node setup: Debian and Ubuntu (debian.h), the Fedora family
// (fedora.h) and SUSE (suse.h), with the NVIDIA installation of the first two (nvidia.h).
//
// RegisterDistributionProviders installs their factories for the families "debian", "fedora"
// and "suse" (setup::RegisterPlatformProvider). The command line calls it once at start-up;
// the call is also what keeps these objects in the linked executable.
#pragma once

namespace tolvo::setup::distros {

void RegisterDistributionProviders();

}  // namespace tolvo::setup::distros
