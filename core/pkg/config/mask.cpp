// Masking of secret values for printing the configuration.
#include <cctype>

#include "core/pkg/config/config.h"

namespace tolvo::config {

namespace {

constexpr std::string_view kMask = "******";

bool SecretName(std::string name) {
  // Keys are lower case in the tree; names from elsewhere may not be.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view part : {"password", "client_secret", "secret_access_key", "secret_key", "token", "private_key", "access_key"}) {
    if (name.find(part) != std::string::npos) return true;
  }
  return name == "key" || name == "tls_key" || name.ends_with("_key");
}

bool LooksLikePrivateKey(const std::string& s) { return s.find("PRIVATE KEY-----") != std::string::npos; }

Value Mask(const Value& v, bool secret) {
  switch (v.kind()) {
    case lib::value::Kind::kString:
      if ((secret && !v.AsString().empty()) || LooksLikePrivateKey(v.AsString())) return Value(kMask);
      return v;
    case lib::value::Kind::kList: {
      lib::value::List out;
      for (const auto& item : v.AsList()) out.push_back(Mask(item, secret));
      return Value(std::move(out));
    }
    case lib::value::Kind::kMap: {
      lib::value::Map out;
      for (const auto& [k, item] : v.AsMap()) out.emplace(k, Mask(item, secret || SecretName(k)));
      return Value(std::move(out));
    }
    default: return secret && !v.IsNull() && !v.IsBool() ? Value(kMask) : v;
  }
}

}  // namespace

Value MaskSecrets(const Value& settings) { return Mask(settings, false); }

}  // namespace tolvo::config
