// The checks of values other programs read, each against the program that reads them: the
// kernel's exec for the length of one string, the service manager's environment-file reader for
// the bytes, inet_pton for addresses.
#include "core/pkg/utils/values.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>

#include "lib/fs/tempdir.h"
#include "lib/gofmt/gofmt.h"
#include "testing/systemdenv/systemd_env_reader.h"

namespace tolvo::utils {
namespace {

// The errno of an exec of /bin/true with these arguments (the first is its name) and
// environment strings, 0 on success.
int ExecErrno(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  auto pointers = [](const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> argv = pointers(args), envp = pointers(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve("/bin/true", argv.data(), envp.data());
    const int e = errno;
    (void)!::write(pipe_fds[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  int e = 0;
  if (::read(pipe_fds[0], &e, sizeof e) != sizeof e) e = 0;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return e;
}

// The same with one argument (or environment string).
int ExecErrno(const std::string& text, bool as_environment) {
  return as_environment ? ExecErrno({"true"}, {text}) : ExecErrno({"true", text}, {});
}

TEST(ExecString, LengthBoundIsTheKernels) {
  const std::string longest(kMaxExecStringBytes - 1, 'a');
  const std::string over(kMaxExecStringBytes, 'a');
  for (bool env : {false, true}) {
    SCOPED_TRACE(env ? "environment" : "argument");
    EXPECT_EQ(ExecErrno(longest, env), 0);
    EXPECT_EQ(ExecErrno(over, env), E2BIG);
  }
  EXPECT_EQ(ExecStringFault(longest), "");
  EXPECT_EQ(ExecStringFault(over),
            "it is 131072 bytes long, and one argument of a program holds at most 131071");
}

// Arguments that an exec counts as `bytes` (ExecBytes), each string within the bound of one.
std::vector<std::string> ArgumentsOf(size_t bytes) {
  std::vector<std::string> args = {"true"};
  while (ExecBytes(args) + 100'000 + 1 + sizeof(void*) < bytes)
    args.push_back(std::string(100'000, 'a'));
  const size_t left = bytes - ExecBytes(args);
  if (left > 1 + sizeof(void*)) args.push_back(std::string(left - 1 - sizeof(void*), 'b'));
  return args;
}

// The room of one exec is the kernel's: under each stack limit, arguments a page below what
// ExecArgumentSpace gives for it pass an exec and a page above fail with E2BIG. The stack limit
// is the test's own (restored after), so the figures do not depend on the shell that ran it.
TEST(ExecString, ArgumentListBoundIsTheKernels) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &saved), 0);
  rlimit set{};
  std::vector<rlim_t> limits = {8 << 20, 2 << 20, 16 << 20};
  if (saved.rlim_max == RLIM_INFINITY) limits.push_back(RLIM_INFINITY);
  for (const rlim_t limit : limits) {
    if (limit != RLIM_INFINITY && limit > saved.rlim_max) continue;
    SCOPED_TRACE(limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit));
    set = saved;
    set.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_STACK, &set), 0);
    const size_t space = ExecArgumentSpace(limit);
    const size_t want = limit == RLIM_INFINITY ? 6u << 20 : std::min<size_t>(limit / 4, 6u << 20);
    EXPECT_EQ(space, std::max<size_t>(want, 128 << 10));
    EXPECT_EQ(space, static_cast<size_t>(::sysconf(_SC_ARG_MAX)));
    EXPECT_EQ(ExecErrno(ArgumentsOf(space - 4096), {}), 0);
    EXPECT_EQ(ExecErrno(ArgumentsOf(space + 4096), {}), E2BIG);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_STACK, &saved), 0);
}

// The check counts against the room a component gets under the default 8 MiB stack, whatever
// the stack limit of the process that checks: a list that fits under an unlimited stack but
// not under 8 MiB is refused (and one that fits under 8 MiB passes under a smaller limit).
// It keeps room for the environment beside the arguments, and names the key.
TEST(ExecString, ArgumentListBoundIsTheComponentsNotTheCallers) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &saved), 0);
  const size_t space = ExecArgumentSpace(kComponentStackLimit);
  ASSERT_EQ(space, 2u << 20);
  const std::vector<std::string> environment = {"KUBELET_OPTS=" + std::string(1000, 'e')};
  const size_t room = space - kExecEnvironmentReserve - ExecBytes(environment);
  std::vector<rlim_t> limits = {2 << 20, 8 << 20};
  if (saved.rlim_max == RLIM_INFINITY) limits.push_back(RLIM_INFINITY);
  for (const rlim_t limit : limits) {
    if (limit != RLIM_INFINITY && limit > saved.rlim_max) continue;
    SCOPED_TRACE(limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit));
    rlimit set = saved;
    set.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_STACK, &set), 0);
    EXPECT_FALSE(CheckArgumentList("tolvo.kube_api_server_flag", ArgumentsOf(room), environment));
    Error err = CheckArgumentList("tolvo.kube_api_server_flag", ArgumentsOf(room + 1), environment);
    EXPECT_NE(err.Text().find("Configuration value of \"tolvo.kube_api_server_flag\" cannot be "
                              "passed to a program: its "),
              std::string::npos)
        << err.Text();
    EXPECT_NE(err.Text().find("and one exec takes at most " + std::to_string(space)),
              std::string::npos)
        << err.Text();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_STACK, &saved), 0);
  // What the component would get: the list refused is one that its exec refuses.
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max >= kComponentStackLimit) {
    rlimit set = saved;
    set.rlim_cur = kComponentStackLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_STACK, &set), 0);
    EXPECT_EQ(ExecErrno(ArgumentsOf(space + 4096), {}), E2BIG);
    ASSERT_EQ(::setrlimit(RLIMIT_STACK, &saved), 0);
  }
}

// A value the check lets through reaches the program exactly; one it refuses does not reach it
// at all (the service manager refuses the file, or drops the variable with an error in its
// log, and the program starts without it).
void ExpectReadBackExactlyWhenAllowed(const testsystemd::EnvReader& reader, const std::string& file,
                                      const std::string& value) {
  SCOPED_TRACE(::testing::PrintToString(value));
  auto words = reader.Words(file, "X");
  if (ExecStringFault(value).empty()) {
    ASSERT_TRUE(words.has_value()) << words.error().Text();
    EXPECT_EQ(*words, std::vector<std::string>{value});
  } else {
    EXPECT_TRUE(!words || words->empty());
  }
}

// The check and the service manager's reader agree on the bytes of a value.
TEST(ExecString, AgreesWithTheServiceManagersReader) {
  testsystemd::EnvReader reader;
  const std::vector<std::string> table = {
      "plain",
      "ü€𝄞",
      "\xef\xbf\xbd",      // U+FFFD
      "\xf4\x8f\xbf\xbd",  // U+10FFFD
      "\xff",              // no UTF-8 byte
      "a\x80",             // a lone continuation byte
      "\xc0\xaf",          // an overlong form
      "\xe0\x80\xaf",      // an overlong form
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xef\xbf\xbe",      // U+FFFE
      "\xef\xbf\xbf",      // U+FFFF
      "\xef\xb7\x90",      // U+FDD0
      "\xf0\x9f\xbf\xbe",  // U+1FFFE
      "\xe2\x82",          // cut short
  };
  lib::fs::TempDir dir;
  for (const auto& value : table) {
    const bool allowed = ExecStringFault(value).empty();
    EXPECT_EQ(allowed, ValidUTF8(value));
    if (!reader.why_not.empty()) continue;
    // Single-quoted: the service manager takes the bytes as they are.
    ExpectReadBackExactlyWhenAllowed(reader, dir.Write("env", "X='" + value + "'\n"), value);
  }
  // Random bytes: the check and the reader agree on each.
  if (reader.why_not.empty()) {
    std::mt19937 gen(62);
    std::uniform_int_distribution<int> len(1, 8), byte(0x21, 0xff);
    for (int i = 0; i < 400; ++i) {
      std::string value = "v";
      for (int n = len(gen); n > 0; --n) {
        const char c = static_cast<char>(byte(gen));
        if (c == '\'' || c == '\\') continue;
        value += c;
      }
      const std::string file = dir.Write("env", "X='" + value + "'\n");
      ExpectReadBackExactlyWhenAllowed(reader, file, value);
    }
  }
  EXPECT_EQ(ExecStringFault(std::string("a\0b", 3)), "it holds a NUL");
  EXPECT_EQ(CheckExecString("k", "\xff").Text(),
            "Configuration value of \"k\" cannot be passed to a program: it is not valid UTF-8");
}

TEST(Address, Table) {
  struct Case {
    std::string text;
    bool ip, name;
  } cases[] = {
      {"10.0.0.1", true, false},
      {"fd00::1", true, false},
      {"FD00:0:0::11", true, false},
      {"::ffff:10.0.0.1", true, false},
      {"fe80::1%eth0", true, false},
      {"api.example.com", false, true},
      {"a", false, true},
      {"node-0", false, true},
      {"0a.example", false, true},
      {std::string(63, 'a') + ".example", false, true},
      {"", false, false},
      {"10.0.0.1 backup", false, false},
      {"10.0.0.1 check port 443\n  server evil 203.0.113.9", false, false},
      {"etcd-b.example.com:2380,etcd9=https://203.0.113.9", false, false},
      {"10.0.0.1:443", false, false},
      {"10.0.0.1/24", false, false},
      {"[fd00::1]", false, false},
      {"fd00::1 x", false, false},
      {"fe80::1%", false, false},
      {"fe80::1%eth0 x", false, false},
      {"fe80::1%eth0,x", false, false},
      {"fe80::1%" + std::string(16, 'e'), false, false},
      {"10.0.0.1%eth0", false, false},
      {"10.0.0.256", false, false},
      {"host.123", false, false},
      {"123.example", false, true},
      {"-a.example", false, false},
      {"a-.example", false, false},
      {"a..example", false, false},
      {"example.", false, true},
      {"api.example.com.", false, true},
      {"etcd-1.example.com.", false, true},
      {std::string(63, 'a') + ".example.", false, true},
      {".", false, false},
      {"example..", false, false},
      {".example", false, false},
      {"10.0.0.1.", false, false},
      {"0x7f000001", false, false},
      {"0x7.0xa", false, false},
      {"a_b.example", false, false},
      {std::string(64, 'a') + ".example", false, false},
      {std::string("10.0.0.1\0x", 10), false, false},
      {"\xff.example", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(IsIPLiteral(c.text), c.ip);
    EXPECT_EQ(IsDNSName(c.text), c.name);
    EXPECT_EQ(IsAddress(c.text), c.ip || c.name);
  }
  const std::string label(63, 'a');
  const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'b');
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_TRUE(IsDNSName(longest));
  EXPECT_TRUE(IsDNSName(longest + "."));
  EXPECT_FALSE(IsDNSName(longest + "b"));
  EXPECT_FALSE(IsDNSName(longest + "b."));
  EXPECT_EQ(CheckAddress("master_addresses.a", "10.0.0.1 backup").Text(),
            "\"master_addresses.a\" holds \"10.0.0.1 backup\", which is neither an IP address nor "
            "a DNS name");
  EXPECT_FALSE(CheckAddress("master_addresses.a", "10.0.0.1"));
}

// Labels and taints as the kubelet reads them from its switches: a ',' separates items, so one
// label or taint holding it is more; blanks, control characters and bytes that are not UTF-8
// are in no key or value; values and keys follow Kubernetes' rules.
TEST(KubeletValues, LabelsAndTaintsAsTheKubeletReadsThem) {
  const std::string long_value(64, 'a');
  const struct {
    std::string text;
    std::string label, taint;  // a part of the fault, "" when it passes
  } cases[] = {
      {"tier=web", "", "no taint"},
      {"tier=", "", "no taint"},
      {"example.com/tier=web-1.a_b", "", "no taint"},
      {"tier=web,dedicated=payments", "more than one label", "more than one taint"},
      // The kubelet trims key and value after its split at '='.
      {"tier=web ", "", "no taint"},
      {" tier=web", "", "no taint"},
      {"tier=w eb", "\"w eb\" is no label value: it holds \" \"", "no taint"},
      {"tier=caf\xe9", "it holds \"\\xe9\"", "no taint"},
      {"tier=a\tb", "it holds \"\\t\"", "no taint"},
      {"tier=a\nb", "it holds \"\\n\"", "no taint"},
      {"tier=-web", "must begin and end with a letter or digit", "no taint"},
      {"tier=" + long_value, "longer than 63 bytes", "no taint"},
      {"tier", "the kubelet takes only key=value", "no taint"},
      {"=web", "it has no name", "no taint"},
      {"Example.com/tier=web", "is no DNS subdomain in lower case", "no taint"},
      {"a/b/c=web", "it holds \"/\"", "no taint"},
      {"example.com/=web", "it has no name", "no taint"},
      {"gpu=yes:NoSchedule", "no label value", ""},
      {"gpu:NoExecute", "only key=value", ""},
      {"node-role.kubernetes.io/master=:NoSchedule", "no label value", ""},
      {"gpu=yes please:NoSchedule", "no label value", "\"yes please\" is no label value"},
      {"gpu=yes:Sometimes", "no label value", "none of NoSchedule, PreferNoSchedule and NoExecute"},
      {"gpu=yes", "", "only key=value:Effect or key:Effect"},
      {"gpu=a=b:NoSchedule", "no label value", "more than one '='"},
      {"gpu=yes:NoSchedule,evil=1:NoExecute", "more than one label", "more than one taint"},
      // Key and value are trimmed, as the kubelet trims them after the split at '='.
      {" tier = web ", "", "no taint"},
      // The kubernetes.io and k8s.io namespaces: only what the kubelet sets on its own Node.
      {"node-role.kubernetes.io/worker=",
       "\"node-role.kubernetes.io/worker\" is a label in the "
       "kubernetes.io or k8s.io namespace that the kubelet refuses to set",
       "no taint"},
      {"kubernetes.io/role=worker", "that the kubelet refuses to set", "no taint"},
      {"example.k8s.io/tier=web", "that the kubelet refuses to set", "no taint"},
      {"k8s.io/tier=web", "that the kubelet refuses to set", "no taint"},
      {"node.kubernetes.io/instance-type=m5", "", "no taint"},
      {"role.node.kubernetes.io/db=", "", "no taint"},
      {"kubelet.kubernetes.io/tier=web", "", "no taint"},
      {"kubernetes.io/hostname=n1", "", "no taint"},
      {"topology.kubernetes.io/zone=a", "", "no taint"},
      {"notkubernetes.io/tier=web", "", "no taint"},
      {"kubernetes.io.example.com/tier=web", "", "no taint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const std::string label = LabelFault(c.text), taint = TaintFault(c.text);
    if (c.label.empty()) {
      EXPECT_EQ(label, "");
    } else {
      EXPECT_NE(label.find(c.label), std::string::npos) << label;
    }
    if (c.taint.empty()) {
      EXPECT_EQ(taint, "");
    } else {
      EXPECT_NE(taint.find(c.taint), std::string::npos) << taint;
    }
  }
  // A switch's value is split at ',' first. The kubelet skips a label item of no bytes and
  // refuses one of blanks (it has no '='); it parses every taint item, so an empty one is
  // refused.
  EXPECT_EQ(LabelListFault("tier=web,zone=a,,"), "");
  EXPECT_EQ(LabelListFault(",tier=web, zone = a "), "");
  for (const char* list : {"tier=web, ,zone=a", "a=b, ", "a=b,\t"}) {
    EXPECT_NE(LabelListFault(list).find("is no label: the kubelet takes only key=value"),
              std::string::npos)
        << list;
  }
  EXPECT_NE(LabelListFault("tier=web,zone=a b").find("\"a b\" is no label value"),
            std::string::npos);
  EXPECT_EQ(TaintListFault("a=b:NoSchedule,c:NoExecute"), "");
  EXPECT_EQ(TaintListFault(""), "");
  EXPECT_NE(TaintListFault("a=b:NoSchedule,c").find("\"c\" is no taint"), std::string::npos);
  for (const auto& [list, item] : {std::pair{"a=b:NoSchedule,", 2}, std::pair{",a:NoExecute", 1},
                                   std::pair{"a:NoExecute,,c:NoSchedule", 2}, std::pair{",", 1}}) {
    EXPECT_EQ(TaintListFault(list), lib::gofmt::Sprintf("%q", std::string(list)) +
                                        " is no list of taints: its item " + std::to_string(item) +
                                        " is empty, and the kubelet takes no empty taint")
        << list;
  }
  EXPECT_EQ(LabelValueFault(std::string(100'000, 'v')),
            "\"" + std::string(100, 'v') + "\"... is no label value: it is longer than 63 bytes");
  EXPECT_EQ(LabelValueFault(""), "");
  EXPECT_EQ(LabelValueFault(std::string(63, 'z')), "");
  EXPECT_NE(LabelValueFault("workers,dedicated=payments").find("it holds \",\""),
            std::string::npos);
}

// Texts that libc's inet_aton reads as an IPv4 address (and so libcurl, haproxy and the
// resolver, which dial the address and never look the name up) are no names, with or without
// a final dot; texts it does not read stay names. Each row is checked against the real
// inet_aton first, so the table shows libc's reading, not ours.
TEST(Address, NoNameReadsAsAnIPv4Address) {
  struct Case {
    std::string text;
    bool aton;  // inet_aton reads the text (without a final dot) as an address
    bool name;
  } cases[] = {
      {"0x7f000001", true, false},  {"0X7F000001", true, false},
      {"0x7.0xa", true, false},     {"0x7.0xa.", true, false},
      {"0177.0.0.1", true, false},  {"127.1", true, false},
      {"0x7f.1", true, false},      {"0xa.0xb.0xc.0xd", true, false},
      {"0xffffffff", true, false},  {"0", true, false},
      {"0x0", true, false},         {"0x7f000001.", true, false},
      {"0x100000000", false, true}, {"0x", false, true},
      {"0xg", false, true},         {"0x7.0xa.example", false, true},
      {"x7f000001", false, true},   {"ab.0x7", false, true},
      {"cafe", false, true},        {"0x7f00000a-b", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string bare = c.text;
    if (bare.ends_with('.')) bare.pop_back();
    in_addr address{};
    const bool aton = inet_aton(bare.c_str(), &address) != 0;
    ASSERT_EQ(aton, c.aton) << "libc reads the text otherwise than the table says";
    EXPECT_EQ(IsDNSName(c.text), c.name);
    EXPECT_FALSE(IsIPLiteral(c.text)) << "inet_pton takes only the dotted decimal form";
  }
  in_addr address{};
  ASSERT_NE(inet_aton("0x7.0xa", &address), 0);
  EXPECT_EQ(ntohl(address.s_addr), 0x0700000Au) << "7.0.0.10, as libcurl and haproxy dial it";
}

}  // namespace
}  // namespace tolvo::utils
