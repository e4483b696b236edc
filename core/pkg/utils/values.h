// Checks of values that other programs read back: the words of a command line or of an
// environment file, and the addresses that rendered files name.
//
// A word of a command line reaches its program through an exec, and usually through the service
// manager's environment file first. The service manager drops a value that is not valid UTF-8
// and refuses a file that holds a NUL, and an exec fails with E2BIG when one of its strings is
// longer than the kernel takes; either way the program would start with none of its switches,
// or not at all. Tabs and line ends are no fault here: the quoting of each file carries them.
//
// An address that a rendered file names (a server line of the API proxy, a member of etcd's
// initial cluster) must be one address and nothing more, or a value adds servers or members.
// It is an IP literal (IPv4 as inet_pton reads it; IPv6 as inet_pton reads it, with an optional
// zone made of interface-name characters) or a DNS name by RFC 1123.
//
// The functions keep no state and are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::utils {

// The kernel's bound on one argument or environment string of an exec, its terminating NUL
// included (MAX_ARG_STRLEN): a string of this many bytes or more fails the exec with E2BIG.
inline constexpr size_t kMaxExecStringBytes = 131072;

// UTF-8 as the service manager reads it: shortest forms only, no surrogates, nothing above
// U+10FFFF, and no noncharacter (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF).
bool ValidUTF8(std::string_view text);

// Why the text cannot be one string of an exec that the service manager hands on: not valid
// UTF-8, a NUL, or kMaxExecStringBytes bytes or more. Empty when it can. The text names no part
// of the value (a switch may hold a secret).
std::string ExecStringFault(std::string_view text);

// The error for a value of the configuration key that is no such string; none when it is one.
Error CheckExecString(std::string_view key, std::string_view text);

// An options variable's value: every argument quoted by QuoteArgumentForShellAndServiceManager,
// joined by blanks, so that a shell and the service manager's word splitting both give back the
// arguments.
std::string OptionWords(const std::vector<std::string>& args);

// The arguments of an options variable, as both readers of an environment file hand them on:
// each argument is one string of an exec; the service manager puts "<var>=<value>" into the
// program's environment, and an upstart job's second shell gets "exec \"$0\" <value>" as one
// argument (kUpstartCommandPrefix), so both must fit one exec string too. The error names the
// key.
inline constexpr std::string_view kUpstartCommandPrefix = "exec \"$0\" ";
Error CheckOptionsVariable(std::string_view key, std::string_view var,
                           const std::vector<std::string>& args);

// The room one exec gives its argument and environment strings together with their pointers
// under the stack limit given (fs/exec.c): a quarter of the limit, but at most three quarters
// of the kernel's 8 MiB stack bound (also for an unlimited stack) and at least 32 pages
// (ARG_MAX).
size_t ExecArgumentSpace(uint64_t stack_limit_bytes);
// The stack limit the components run under: the service manager's and the container runtime's
// default, 8 MiB. Their room is what counts, not that of the process that checks (a shell with
// `ulimit -s unlimited` has three times as much).
inline constexpr uint64_t kComponentStackLimit = 8 << 20;
// What an exec counts for these strings against that room: each string with its NUL, and a
// pointer for each.
size_t ExecBytes(const std::vector<std::string>& strings);
// Room left in every check for what the program gets besides the strings it is given: the
// environment of the service manager or the container runtime and the program's own path.
inline constexpr size_t kExecEnvironmentReserve = 64 << 10;
// The error for a list of arguments of the configuration key (with the environment strings
// that the agent itself hands on beside them) that together would not fit one exec of a
// component (ExecArgumentSpace at kComponentStackLimit); none when they fit.
Error CheckArgumentList(std::string_view key, const std::vector<std::string>& args,
                        const std::vector<std::string>& environment);

// Values the kubelet reads from its --node-labels and --register-with-taints switches, by
// Kubernetes' rules. Each returns why the text is not what it must be ("" when it is); the
// reason quotes the part refused.
// A label value: at most 63 bytes of letters, digits, '-', '_' and '.', beginning and ending
// with a letter or digit; or empty.
std::string LabelValueFault(std::string_view text);
// A label or taint key: a name like a label value (but not empty), optionally after a DNS
// subdomain (lower case, 253 bytes at most) and '/'.
std::string LabelKeyFault(std::string_view text);
// One label, "key=value". The kubelet splits its switch at every ',', and each item at its
// first '=' with the blanks around key and value dropped: a ',' in a value adds labels. A key in
// the kubernetes.io or k8s.io namespace (or a sub-domain of them) must be one the kubelet sets
// on its own Node (under kubelet.kubernetes.io or node.kubernetes.io, or one of its own labels
// such as kubernetes.io/hostname): with any other ("node-role.kubernetes.io/worker") it does
// not start.
std::string LabelFault(std::string_view text);
// One taint, "key=value:Effect" or "key:Effect", Effect one of NoSchedule, PreferNoSchedule
// and NoExecute; taints are split at ',' too.
std::string TaintFault(std::string_view text);
// The value of the switch, items split at ',', as the kubelet reads each: --node-labels skips
// an item of no bytes and refuses one without '=' (blanks alone among them); --register-with-
// taints parses every item, and an empty one (a ',' at either end or doubled) fails the
// kubelet's start.
std::string LabelListFault(std::string_view list);
std::string TaintListFault(std::string_view list);

// An IP literal: IPv4 or IPv6 as inet_pton takes them; an IPv6 address may carry a zone
// ("fe80::1%eth0") of 1 to 15 letters, digits, '.', '-' or '_'.
bool IsIPLiteral(std::string_view text);
// A DNS name by RFC 1123: labels of 1 to 63 letters, digits and '-' (not at either end of a
// label), joined by '.', 253 bytes at most, with one final dot or none (an absolute name); the
// last label is not all digits (so "10.0.0.256" is neither a name nor an address), and no text
// that libc's inet_aton reads as an IPv4 address ("0x7f000001", "0x7.0xa") is a name.
bool IsDNSName(std::string_view text);
// An IP literal or a DNS name.
bool IsAddress(std::string_view text);

// The error for an address of the configuration key that is neither; none when it is one.
Error CheckAddress(std::string_view key, std::string_view text);

}  // namespace tolvo::utils
