// Masking of secret values for printing the configuration.
#include <cctype>
#include <optional>

#include "core/pkg/config/config.h"

namespace tolvo::config {

namespace {

constexpr std::string_view kMask = "******";

// The listed parts match anywhere in the name, so "db_password_file" counts as secret. The bare
// word "key" is too common for that: it counts only as the whole name or as an ending "_key",
// which leaves "keyboard" readable.
bool SecretName(std::string_view key) {
  // Keys are lower case in the tree; names from elsewhere may not be.
  std::string name(key);
  // The cast to unsigned char is needed because tolower is undefined for negative char values,
  // such as bytes of UTF-8 text.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view part : {"password", "client_secret", "secret_access_key", "secret_key",
                                "token", "private_key", "access_key"}) {
    if (name.find(part) != std::string::npos) return true;
  }
  return name == "key" || name == "tls_key" || name.ends_with("_key");
}

bool LooksLikePrivateKey(const std::string& s) {
  return s.find("PRIVATE KEY-----") != std::string::npos;
}

// The masked value; nullopt when masking changes nothing, so that unchanged sub-trees are
// shared with the settings instead of copied.
std::optional<Value> Mask(const Value& v, bool secret) {
  switch (v.kind()) {
    case lib::value::Kind::kString:
      // An empty secret stays empty, so the output still shows that it is unset. Key text is
      // masked under a harmless name too.
      if ((secret && !v.AsString().empty()) || LooksLikePrivateKey(v.AsString()))
        return Value(kMask);
      return std::nullopt;
    case lib::value::Kind::kList: {
      const lib::value::List& items = v.AsList();
      std::optional<lib::value::List> out;
      for (size_t i = 0; i < items.size(); ++i) {
        auto masked = Mask(items[i], secret);
        // Copying starts at the first changed item. With [a, b, c] and only b masked, out begins
        // as [a] at i = 1, then takes the mask and a copy of c.
        if (masked && !out)
          out.emplace(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
        if (out) out->push_back(masked ? std::move(*masked) : items[i]);
      }
      if (!out) return std::nullopt;
      return Value(std::move(*out));
    }
    case lib::value::Kind::kMap: {
      const lib::value::Map& members = v.AsMap();
      std::optional<lib::value::Map> out;
      for (auto it = members.begin(); it != members.end(); ++it) {
        // Once a name is secret, everything below it is as well, whatever the inner names are.
        auto masked = Mask(it->second, secret || SecretName(it->first));
        if (masked && !out) out.emplace(members.begin(), it);
        if (out) out->emplace_hint(out->end(), it->first, masked ? std::move(*masked) : it->second);
      }
      if (!out) return std::nullopt;
      return Value(std::move(*out));
    }
    default:
      // Numbers under a secret name are masked; nulls and booleans stay visible.
      if (secret && !v.IsNull() && !v.IsBool()) return Value(kMask);
      return std::nullopt;
  }
}

}  // namespace

Value MaskSecrets(const Value& settings) {
  auto masked = Mask(settings, false);
  return masked ? std::move(*masked) : settings;
}

}  // namespace tolvo::config
