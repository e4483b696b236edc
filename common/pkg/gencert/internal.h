// Shared by the module's sources; not part of the public interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/gencert/gencert.h"
#include "common/pkg/gencert/ossl.h"

namespace tolvo::gencert::detail {

// RemovePorts, then RemoveDuplicates.
std::vector<std::string> NormaliseSANs(const std::vector<std::string>& entries);
// The subjectAltName extension for the list (see the SAN rules in gencert.h); an empty owner
// when no entry is left.
Result<X509ExtPtr> SubjectAltNameExtension(const std::vector<std::string>& entries);

}  // namespace tolvo::gencert::detail
