#include "core/pkg/utils/values.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "core/pkg/utils/shell.h"
#include "lib/gofmt/gofmt.h"
#include "lib/strconv/strconv.h"

namespace tolvo::utils {

namespace {

// The longest zone of an IPv6 literal: an interface name (IFNAMSIZ less its NUL).
constexpr size_t kMaxZoneBytes = 15;
constexpr size_t kMaxDNSNameBytes = 253;
constexpr size_t kMaxDNSLabelBytes = 63;

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A code point the service manager takes (unichar_is_valid of systemd).
bool ValidCodePoint(char32_t c) {
  if (c >= 0x110000) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  return (c & 0xFFFE) != 0xFFFE;
}

}  // namespace

bool ValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t width = 1;
    const char32_t c = lib::strconv::DecodeRune(text.substr(i), &width);
    // An invalid byte decodes as U+FFFD of width 1; U+FFFD itself takes three bytes.
    if (width == 1 && static_cast<unsigned char>(text[i]) >= 0x80) return false;
    if (!ValidCodePoint(c)) return false;
    i += width;
  }
  return true;
}

std::string ExecStringFault(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return "it holds a NUL";
  if (!ValidUTF8(text)) return "it is not valid UTF-8";
  if (text.size() >= kMaxExecStringBytes) {
    return "it is " + std::to_string(text.size()) + " bytes long, and one argument of a program " +
           "holds at most " + std::to_string(kMaxExecStringBytes - 1);
  }
  return {};
}

Error CheckExecString(std::string_view key, std::string_view text) {
  std::string why = ExecStringFault(text);
  if (why.empty()) return {};
  return lib::gofmt::Errorf("Configuration value of %q cannot be passed to a program: %s", key,
                            why);
}

std::string OptionWords(const std::vector<std::string>& args) {
  std::string words;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) words += ' ';
    words += QuoteArgumentForShellAndServiceManager(args[i]);
  }
  return words;
}

Error CheckOptionsVariable(std::string_view key, std::string_view var,
                           const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string why = ExecStringFault(args[i]);
    if (why.empty()) continue;
    return lib::gofmt::Errorf(
        "Configuration value of %q cannot be passed to a program: argument "
        "%d of %s: %s",
        key, static_cast<int64_t>(i + 1), var, why);
  }
  const std::string value = OptionWords(args);
  const size_t longest = std::max(var.size() + 1, kUpstartCommandPrefix.size()) + value.size();
  if (longest >= kMaxExecStringBytes) {
    return lib::gofmt::Errorf(
        "Configuration value of %q cannot be passed to a program: %s takes %d bytes as it is "
        "handed on, and one argument or environment string of a program holds at most %d",
        key, var, static_cast<int64_t>(longest), static_cast<int64_t>(kMaxExecStringBytes - 1));
  }
  return {};
}

size_t ExecArgumentSpace(uint64_t stack_limit_bytes) {
  constexpr uint64_t kArgMax = 32 * 4096;              // the kernel's floor
  constexpr uint64_t kStackBound = (8 << 20) / 4 * 3;  // three quarters of _STK_LIM
  return static_cast<size_t>(std::max(kArgMax, std::min(stack_limit_bytes / 4, kStackBound)));
}

size_t ExecBytes(const std::vector<std::string>& strings) {
  size_t bytes = 0;
  for (const auto& s : strings) bytes += s.size() + 1 + sizeof(void*);
  return bytes;
}

Error CheckArgumentList(std::string_view key, const std::vector<std::string>& args,
                        const std::vector<std::string>& environment) {
  const size_t bytes = ExecBytes(args) + ExecBytes(environment) + kExecEnvironmentReserve;
  const size_t space = ExecArgumentSpace(kComponentStackLimit);
  if (bytes <= space) return {};
  return lib::gofmt::Errorf(
      "Configuration value of %q cannot be passed to a program: its %d arguments take %d bytes "
      "as an exec counts them (with %d bytes kept for the environment), and one exec takes at "
      "most %d",
      key, static_cast<int64_t>(args.size()), static_cast<int64_t>(bytes),
      static_cast<int64_t>(bytes - ExecBytes(args)), static_cast<int64_t>(space));
}

namespace {

constexpr size_t kMaxLabelNameBytes = 63;

// The labels in the kubernetes.io namespace that the kubelet of Kubernetes 1.17 sets on its own
// Node besides those under kubelet.kubernetes.io and node.kubernetes.io (its --node-labels
// documentation lists them).
constexpr std::string_view kKubeletOwnLabels[] = {
    "beta.kubernetes.io/arch",
    "beta.kubernetes.io/instance-type",
    "beta.kubernetes.io/os",
    "failure-domain.beta.kubernetes.io/region",
    "failure-domain.beta.kubernetes.io/zone",
    "kubernetes.io/arch",
    "kubernetes.io/hostname",
    "kubernetes.io/os",
    "topology.kubernetes.io/region",
    "topology.kubernetes.io/zone",
};

bool IsLabelChar(char c) { return IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.'; }

// The text quoted for an error, its first 100 bytes when it is longer.
std::string Quoted(std::string_view text) {
  if (text.size() <= 100) return lib::gofmt::Sprintf("%q", text);
  return lib::gofmt::Sprintf("%q", text.substr(0, 100)) + "...";
}

// A name as label values and the name part of keys are made.
std::string NameFault(std::string_view text, std::string_view what) {
  if (text.size() > kMaxLabelNameBytes) {
    return Quoted(text) + " is no " + std::string(what) + ": it is longer than 63 bytes";
  }
  for (char c : text) {
    if (!IsLabelChar(c)) {
      return Quoted(text) + " is no " + std::string(what) + ": it holds " + Quoted({&c, 1}) +
             " (only letters, digits, '-', '_' and '.' are taken)";
    }
  }
  if (!text.empty() && (!IsAsciiAlnum(text.front()) || !IsAsciiAlnum(text.back()))) {
    return Quoted(text) + " is no " + std::string(what) +
           ": it must begin and end with a letter or digit";
  }
  return {};
}

// A DNS subdomain in lower case, as the prefix of a key.
bool IsLowerSubdomain(std::string_view text) {
  if (text.empty() || text.size() > kMaxDNSNameBytes) return false;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    const std::string_view label =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > kMaxDNSLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Each item of the list split at ','. The kubelet reads --node-labels as a map of texts: an
// item of no bytes is skipped, any other one is split at its first '=' (an item without one,
// blanks alone among them, fails its start) and key and value are trimmed. It reads
// --register-with-taints item by item (an empty item is no taint).
std::string ListFault(std::string_view list, std::string (*item_fault)(std::string_view),
                      bool skip_empty) {
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(start, comma - start);
    if (item.empty() && !skip_empty) {
      const auto before = list.substr(0, start);
      const int64_t number = std::count(before.begin(), before.end(), ',') + 1;
      return Quoted(list) + " is no list of taints: its item " + std::to_string(number) +
             " is empty, and the kubelet takes no empty taint";
    }
    if (!item.empty()) {
      if (std::string why = item_fault(item); !why.empty()) return why;
    }
    start = comma + 1;
  }
  return {};
}

}  // namespace

std::string LabelValueFault(std::string_view text) { return NameFault(text, "label value"); }

std::string LabelKeyFault(std::string_view text) {
  const size_t slash = text.find('/');
  std::string_view name = text;
  if (slash != std::string_view::npos) {
    const std::string_view prefix = text.substr(0, slash);
    if (!IsLowerSubdomain(prefix)) {
      return Quoted(text) + " is no key: its prefix " + Quoted(prefix) +
             " is no DNS subdomain in lower case";
    }
    name = text.substr(slash + 1);
  }
  if (name.empty()) return Quoted(text) + " is no key: it has no name";
  if (std::string why = NameFault(name, "key name"); !why.empty())
    return Quoted(text) + " is no key: " + why;
  return {};
}

// Whether the kubelet sets the label on its own Node: a key outside the kubernetes.io and
// k8s.io namespaces (and their sub-domains), or one of those it is allowed to set.
bool KubeletMaySetLabel(std::string_view key) {
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos) return true;
  const std::string_view ns = key.substr(0, slash);
  auto within = [ns](std::string_view domain) {
    return ns == domain || (ns.size() > domain.size() && ns.ends_with(domain) &&
                            ns[ns.size() - domain.size() - 1] == '.');
  };
  if (!within("kubernetes.io") && !within("k8s.io")) return true;
  if (within("kubelet.kubernetes.io") || within("node.kubernetes.io")) return true;
  for (std::string_view allowed : kKubeletOwnLabels) {
    if (key == allowed) return true;
  }
  return false;
}

std::string LabelFault(std::string_view text) {
  if (text.find(',') != std::string_view::npos)
    return Quoted(text) + " is more than one label: the kubelet splits labels at ','";
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos)
    return Quoted(text) + " is no label: the kubelet takes only key=value";
  const std::string_view key = lib::strconv::TrimSpace(text.substr(0, eq));
  if (std::string why = LabelKeyFault(key); !why.empty()) return why;
  if (std::string why = LabelValueFault(lib::strconv::TrimSpace(text.substr(eq + 1))); !why.empty())
    return why;
  if (KubeletMaySetLabel(key)) return {};
  std::string own;
  for (std::string_view allowed : kKubeletOwnLabels)
    own += (own.empty() ? "" : ", ") + std::string(allowed);
  return Quoted(key) +
         " is a label in the kubernetes.io or k8s.io namespace that the kubelet refuses to set "
         "(it takes only keys under kubelet.kubernetes.io or node.kubernetes.io and " +
         own + ")";
}

std::string TaintFault(std::string_view text) {
  if (text.find(',') != std::string_view::npos)
    return Quoted(text) + " is more than one taint: the kubelet splits taints at ','";
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return Quoted(text) + " is no taint: the kubelet takes only key=value:Effect or key:Effect";
  const std::string_view effect = text.substr(colon + 1);
  if (effect != "NoSchedule" && effect != "PreferNoSchedule" && effect != "NoExecute") {
    return Quoted(text) + " is no taint: its effect " + Quoted(effect) +
           " is none of NoSchedule, PreferNoSchedule and NoExecute";
  }
  const std::string_view pair = text.substr(0, colon);
  const size_t eq = pair.find('=');
  if (eq != std::string_view::npos && pair.find('=', eq + 1) != std::string_view::npos)
    return Quoted(text) + " is no taint: it holds more than one '='";
  if (std::string why = LabelKeyFault(pair.substr(0, eq)); !why.empty()) return why;
  return eq == std::string_view::npos ? std::string() : LabelValueFault(pair.substr(eq + 1));
}

std::string LabelListFault(std::string_view list) { return ListFault(list, LabelFault, true); }
std::string TaintListFault(std::string_view list) {
  // An empty switch sets no taints.
  if (list.empty()) return {};
  return ListFault(list, TaintFault, false);
}

bool IsIPLiteral(std::string_view text) {
  // inet_pton reads up to the first NUL: the rest would pass unseen.
  if (text.find('\0') != std::string_view::npos) return false;
  unsigned char buf[16];
  const std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  const size_t percent = s.find('%');
  if (percent != std::string::npos) {
    const std::string_view zone = text.substr(percent + 1);
    if (zone.empty() || zone.size() > kMaxZoneBytes) return false;
    for (char c : zone) {
      if (!IsAsciiAlnum(c) && c != '.' && c != '-' && c != '_') return false;
    }
  }
  return inet_pton(AF_INET6, s.substr(0, percent).c_str(), buf) == 1;
}

bool IsDNSName(std::string_view text) {
  // One final dot makes the name absolute; it is kept where the name is handed on.
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxDNSNameBytes) return false;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > kMaxDNSLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsAsciiAlnum(c) && c != '-') return false;
    }
    // The last label is not all digits, so that no name reads as an IPv4 address.
    if (dot == std::string_view::npos) {
      if (std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
      break;
    }
    start = dot + 1;
  }
  // Nor any other text that libc (and so libcurl, haproxy and the resolver) reads as an IPv4
  // address: hexadecimal and octal parts ("0x7f000001", "0x7.0xa"), with or without the dot.
  in_addr address{};
  return inet_aton(std::string(text).c_str(), &address) == 0;
}

bool IsAddress(std::string_view text) { return IsIPLiteral(text) || IsDNSName(text); }

Error CheckAddress(std::string_view key, std::string_view text) {
  if (IsAddress(text)) return {};
  return lib::gofmt::Errorf("%q holds %q, which is neither an IP address nor a DNS name", key,
                            text);
}

}  // namespace tolvo::utils
