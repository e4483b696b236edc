/*
 * Reads a service's ExecStart, Environment and EnvironmentFiles from systemd over D-Bus and works
 * out the arguments and variables they describe. Property reads share one lazily opened connection
 * and its mutex; ReadValue turns each reply into a generic value that the getters pick apart by
 * position. Environment files are evaluated by a real shell in an empty environment and read back
 * from env -0. The Exec helpers then resolve $NAME and ${NAME} against such a map, and
 * GenerateSystemDServiceExecStart writes a command back as a unit line.
 */
#include "core/pkg/utils/systemd_units.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <re2/re2.h>

#include "core/pkg/exe/exe.h"
#include "core/pkg/log/log.h"
#include "core/pkg/utils/shell.h"
#include "lib/lazylib/sdbus.h"
#include "lib/strconv/strconv.h"

namespace tolvo::utils {

namespace value = lib::value;

namespace {

const log::Logger& UnitsLog() {
  static const log::Logger logger = log::New("systemdutils");
  return logger;
}

// The patterns below look at single bytes: the character before a "$" may be any byte, also
// one that is not valid UTF-8 (Go's regexp reads such a byte as one character).
const RE2::Options& ByteOptions() {
  static const RE2::Options opts = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }();
  return opts;
}
// $NAME or ${NAME} not after a "$"; the name in group 1 or 2.
const RE2& ReferencePattern() {
  // The leading group consumes one byte or the start of the text, since RE2 has no lookbehind. In
  // "$$HOME" neither "$" qualifies: the first is not followed by a name, the second follows a "$".
  static const RE2 re(
      R"((?:^|[^$])\$([a-zA-Z_][a-zA-Z0-9_]*)|(?:^|[^$])\$\{([a-zA-Z_][a-zA-Z0-9_]*)\})",
      ByteOptions());
  return re;
}
// An argument that is exactly $NAME.
const RE2& WholeWordPattern() {
  static const RE2 re(R"(^\$([a-zA-Z_][a-zA-Z0-9_]*)$)");
  return re;
}
// ${NAME} not after a "$".
const RE2& BracedPattern() {
  static const RE2 re(R"((?:^|[^$])\$\{([a-zA-Z_][a-zA-Z0-9_]*)\})", ByteOptions());
  return re;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lookup(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// ---- the shared bus connection ----

struct BusState {
  // Guards both fields below and is held for a whole method call, because one sd-bus connection
  // must not be used by several threads at once.
  std::mutex mu;
  lib::lazylib::SdBusFlushingPtr bus;
  std::string address;  // empty: the system bus
};

BusState& Bus() {
  static BusState* state = new BusState();  // never destroyed: used until the process ends
  return *state;
}

std::string ErrnoText(int r) { return std::strerror(r < 0 ? -r : r); }

std::string BusErrorText(const sd_bus_error& e, int r) {
  if (e.message != nullptr && e.message[0] != '\0') return e.message;
  if (e.name != nullptr && e.name[0] != '\0') return e.name;
  return ErrnoText(r);
}

// Opens the connection when there is none. Called with the mutex held.
Error Connect(BusState& st) {
  if (st.bus) return {};
  sd_bus* made = nullptr;
  int r = 0;
  // sd_bus_open_system returns a started connection, while sd_bus_new makes a bare object that
  // still needs its address, the bus-client flag and the start, in that order.
  if (st.address.empty()) {
    r = sd_bus_open_system(&made);
  } else {
    r = sd_bus_new(&made);
  }
  lib::lazylib::SdBusPtr bus(made);
  if (r >= 0 && !st.address.empty()) {
    r = sd_bus_set_address(bus.get(), st.address.c_str());
    // A message bus expects the Hello call before anything else; this flag makes sd-bus send it on
    // start.
    if (r >= 0) r = sd_bus_set_bus_client(bus.get(), 1);
    if (r >= 0) r = sd_bus_start(bus.get());
  }
  if (r < 0) return Error::New("cannot connect to the system bus: " + ErrnoText(r));
  // st.bus is set only after success, so a failed attempt leaves it null and the next call tries
  // again.
  st.bus.reset(bus.release());
  return {};
}

// Reads the next complete value of the message; 0 at the end of the current container.
int ReadValue(sd_bus_message* m, value::Value* out) {
  char type = 0;
  const char* contents = nullptr;
  // Peeking does not consume, so the value can still be read by the case below. For containers,
  // contents gives the inner signature needed to enter them.
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r;
  switch (type) {
    case SD_BUS_TYPE_BYTE: {
      uint8_t v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = value::Value(static_cast<int>(v));
      return r;
    }
    case SD_BUS_TYPE_BOOLEAN: {
      // sd-bus stores a boolean as an int; a C++ bool would be too small for it.
      int v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = value::Value(v != 0);
      return r;
    }
    case SD_BUS_TYPE_INT16: {
      int16_t v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = value::Value(static_cast<int>(v));
      return r;
    }
    case SD_BUS_TYPE_UINT16: {
      uint16_t v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = value::Value(static_cast<int>(v));
      return r;
    }
    case SD_BUS_TYPE_INT32:
    case SD_BUS_TYPE_UNIX_FD: {
      int32_t v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = value::Value(static_cast<int>(v));
      return r;
    }
    case SD_BUS_TYPE_UINT32: {
      uint32_t v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = value::Value(static_cast<long long>(v));
      return r;
    }
    case SD_BUS_TYPE_INT64: {
      int64_t v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = value::Value(static_cast<long long>(v));
      return r;
    }
    case SD_BUS_TYPE_UINT64: {
      uint64_t v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = value::Value(static_cast<long long>(v));
      return r;
    }
    case SD_BUS_TYPE_DOUBLE: {
      double v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = value::Value(v);
      return r;
    }
    case SD_BUS_TYPE_STRING:
    case SD_BUS_TYPE_OBJECT_PATH:
    case SD_BUS_TYPE_SIGNATURE: {
      const char* v = nullptr;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = value::Value(std::string(v != nullptr ? v : ""));
      return r;
    }
    case SD_BUS_TYPE_VARIANT: {
      // The wrapper vanishes: the caller gets the inner value itself. Containers are entered and
      // left in pairs, or the next read would start at the wrong place.
      r = sd_bus_message_enter_container(m, type, contents);
      if (r < 0) return r;
      r = ReadValue(m, out);
      if (r < 0) return r;
      r = sd_bus_message_exit_container(m);
      return r < 0 ? r : 1;
    }
    case SD_BUS_TYPE_STRUCT: {
      r = sd_bus_message_enter_container(m, type, contents);
      if (r < 0) return r;
      // The fields become a list in signature order, which is why GetSystemDServiceExecStart can
      // address them as 0, 1 and 2.
      value::List fields;
      for (;;) {
        value::Value v;
        r = ReadValue(m, &v);
        if (r < 0) return r;
        if (r == 0) break;
        fields.push_back(std::move(v));
      }
      r = sd_bus_message_exit_container(m);
      *out = value::Value(std::move(fields));
      return r < 0 ? r : 1;
    }
    case SD_BUS_TYPE_ARRAY: {
      r = sd_bus_message_enter_container(m, type, contents);
      if (r < 0) return r;
      const bool dict = contents != nullptr && contents[0] == SD_BUS_TYPE_DICT_ENTRY_BEGIN;
      value::List items;
      value::Map map;
      for (;;) {
        if (dict) {
          // A dict entry is no value of its own for ReadValue, so the end of the array is found
          // here by peeking and the entry is opened by hand before its key and value are read.
          char t = 0;
          const char* c = nullptr;
          r = sd_bus_message_peek_type(m, &t, &c);
          if (r < 0) return r;
          if (r == 0) break;
          r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, c);
          if (r < 0) return r;
          value::Value key, val;
          if ((r = ReadValue(m, &key)) < 0 || (r = ReadValue(m, &val)) < 0) return r;
          r = sd_bus_message_exit_container(m);
          if (r < 0) return r;
          std::string k = key.IsString() ? key.AsString() : std::to_string(key.AsInt());
          map[k] = std::move(val);
        } else {
          value::Value v;
          r = ReadValue(m, &v);
          if (r < 0) return r;
          if (r == 0) break;
          items.push_back(std::move(v));
        }
      }
      r = sd_bus_message_exit_container(m);
      *out = dict ? value::Value(std::move(map)) : value::Value(std::move(items));
      return r < 0 ? r : 1;
    }
    default: return -EINVAL;
  }
}

}  // namespace

// Drops the present connection and remembers the address; nothing is opened until the next
// property read. An empty address goes back to the system bus.
void ResetSystemBusConnection(std::string address) {
  BusState& st = Bus();
  std::lock_guard<std::mutex> lock(st.mu);
  st.bus.reset();
  st.address = std::move(address);
}

Result<value::Value> GetSystemDServiceProperty(std::string_view service,
                                               std::string_view property) {
  BusState& st = Bus();
  std::lock_guard<std::mutex> lock(st.mu);
  if (Error err = Connect(st)) {
    UnitsLog().Debugf("Error getting DBus object: %v", err);
    return Fail(err);
  }
  // The unit's object path: the unit name with every character other than a letter or a digit
  // written as "_" and two hex digits (so "docker.service" gives "docker_2eservice").
  std::string unit = std::string(service) + ".service";
  char* path = nullptr;
  int r = sd_bus_path_encode("/org/freedesktop/systemd1/unit", unit.c_str(), &path);
  if (r < 0)
    return Fail(Error::New("cannot build the object path of " + unit + ": " + ErrnoText(r)));
  lib::lazylib::SdBusTextPtr path_owner(path);
  std::string object_path = path;

  // The interface is fixed, so only properties of the service type can be read, not those that
  // belong to units in general, such as ActiveState.
  std::string iface = "org.freedesktop.systemd1.Service";
  std::string prop(property);
  lib::lazylib::SdBusError error;
  sd_bus_message* answer = nullptr;
  r = sd_bus_call_method(st.bus.get(), "org.freedesktop.systemd1", object_path.c_str(),
                         "org.freedesktop.DBus.Properties", "Get", error.get(), &answer, "ss",
                         iface.c_str(), prop.c_str());
  lib::lazylib::SdBusMessagePtr reply(answer);
  if (r < 0) {
    // A broken connection is dropped so that the next call connects again.
    if (sd_bus_is_open(st.bus.get()) <= 0) st.bus.reset();
    return Fail(Error::New(BusErrorText(*error, r)));
  }
  value::Value v;
  r = ReadValue(reply.get(), &v);
  if (r < 0)
    return Fail(
        Error::New("cannot decode the property " + prop + " of " + unit + ": " + ErrnoText(r)));
  return v;
}

Result<SystemDExecStart> GetSystemDServiceExecStart(std::string_view service) {
  auto v = GetSystemDServiceProperty(service, "ExecStart");
  if (!v) {
    UnitsLog().Debugf("Error getting ExecStart property: %v", v.error());
    return Fail(v.error());
  }
  SystemDExecStart out;
  if (v->IsNull()) {
    UnitsLog().Debug("ExecStart property is empty");
    return out;
  }
  if (!v->IsList() || v->AsList().empty()) return out;
  // Only the first command is used; a unit with several ExecStart lines has more records. A record
  // begins with the path, the argument array and the ignore-failure flag, and a shorter one gives
  // the empty result.
  const value::Value& first = v->AsList().front();
  if (!first.IsList() || first.AsList().size() <= 2) return out;
  const value::List& rec = first.AsList();
  if (rec[0].IsString()) out.path = rec[0].AsString();
  if (rec[1].IsList()) {
    // All or nothing: one argument of another type leaves argv empty, since a gap would shift the
    // positions of the rest.
    bool all_strings = true;
    for (const auto& a : rec[1].AsList()) all_strings = all_strings && a.IsString();
    if (all_strings)
      for (const auto& a : rec[1].AsList()) out.argv.push_back(a.AsString());
  }
  if (rec[2].IsBool()) out.ignore_failure = rec[2].AsBool();
  return out;
}

Result<std::vector<std::string>> GetSystemDServiceEnvironment(std::string_view service) {
  auto v = GetSystemDServiceProperty(service, "Environment");
  if (!v) {
    UnitsLog().Debugf("Error getting Environment property: %v", v.error());
    return Fail(v.error());
  }
  std::vector<std::string> out;
  if (v->IsNull()) {
    UnitsLog().Debug("Environment property is empty");
    return out;
  }
  if (!v->IsList()) return out;
  for (const auto& e : v->AsList()) {
    if (!e.IsString()) return std::vector<std::string>{};
    out.push_back(e.AsString());
  }
  return out;
}

Result<std::vector<std::string>> GetSystemDServiceEnvironmentFile(std::string_view service) {
  auto v = GetSystemDServiceProperty(service, "EnvironmentFiles");
  if (!v) {
    UnitsLog().Debugf("Error getting EnvironmentFiles property: %v", v.error());
    return Fail(v.error());
  }
  std::vector<std::string> out;
  if (v->IsNull()) {
    UnitsLog().Debug("EnvironmentFiles property is empty");
    return out;
  }
  if (!v->IsList()) return out;
  for (const auto& rec : v->AsList()) {
    if (!rec.IsList() || rec.AsList().empty()) continue;
    // The path is the first field. Records without a usable path are skipped, and the order is
    // kept because later files override earlier ones in LoadSystemDServiceEnvVars.
    const value::Value& p = rec.AsList().front();
    if (p.IsString() && !p.AsString().empty()) out.push_back(p.AsString());
  }
  return out;
}

// The first "=" divides, so "A=b=c" gives A and "b=c". White space is trimmed from the name but
// kept in the value; without "=" the whole entry is a name with an empty value.
std::pair<std::string, std::string> ParseEnvVar(std::string_view entry) {
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) return {std::string(TrimSpace(entry)), std::string()};
  return {std::string(TrimSpace(entry.substr(0, eq))), std::string(entry.substr(eq + 1))};
}

// The subshell sources the file with set -a, so plain assignments are exported and env -0 lists
// them. PWD is set by the shell itself and is removed first, so that it does not pass for a
// variable of the file. The final true hides the exit status: a failing file gives whatever was
// printed.
std::string EnvVarsShellFileScript(std::string_view path) {
  // Output is discarded with ">/dev/null 2>&1": under dash "&>" would put the command in the
  // background and print nothing.
  return "\n(\nset -a\nunset PWD\n. " + QuoteArgumentForShell(path) +
         " >/dev/null 2>&1\nenv -0\n) || true";
}

// The snippet is shell code and goes in unquoted. A newline follows it, so a comment on its last
// line cannot swallow the closing brace.
std::string EnvVarsShellSnippetScript(std::string_view snippet) {
  // The ":" keeps the group valid when the snippet holds no command (empty, or comments only).
  return "\n(\nset -a\nunset PWD\n{\n:\n" + std::string(snippet) +
         "\n} >/dev/null 2>&1\nenv -0\n) || true";
}

namespace {

Result<EnvMap> RunEnvScript(const exe::Context& runner, std::string script) {
  exe::Cmd cmd;
  // env -i starts the shell without variables, so none of this process's own can be taken for the
  // file's.
  cmd.Args = {"env", "-i", "sh", "-c", std::move(script)};
  cmd.Env = std::vector<std::string>{};
  cmd.NoTrimOut = true;
  exe::Output res = runner.Execute(cmd);
  if (res.Err) return Fail(res.Err);
  EnvMap vars;
  std::string_view out = res.Stdout;
  while (!out.empty()) {
    // Entries are divided by NUL bytes, so a value may hold newlines. Without a final NUL the
    // substr call takes the rest as the last entry.
    auto nul = out.find('\0');
    std::string_view piece = out.substr(0, nul);
    out = nul == std::string_view::npos ? std::string_view() : out.substr(nul + 1);
    if (piece.empty()) continue;
    auto [name, val] = ParseEnvVar(piece);
    if (!name.empty()) vars[name] = val;
  }
  return vars;
}

}  // namespace

Result<EnvMap> LoadEnvVarsFromShellFile(const exe::Context& runner, std::string_view path) {
  return RunEnvScript(runner, EnvVarsShellFileScript(path));
}

Result<EnvMap> LoadEnvVarsFromShellScript(const exe::Context& runner, std::string_view snippet) {
  return RunEnvScript(runner, EnvVarsShellSnippetScript(snippet));
}

LoadedEnvVars LoadSystemDServiceEnvVars(const exe::Context& runner, std::string_view service,
                                        const std::vector<std::string>& skip) {
  LoadedEnvVars out;
  auto entries = GetSystemDServiceEnvironment(service);
  if (!entries) {
    out.error = entries.error();
    return out;
  }
  for (const auto& e : *entries) {
    auto [name, val] = ParseEnvVar(e);
    if (!name.empty()) out.vars[name] = val;
  }
  // Files are applied after the Environment entries, and in list order, so the later assignment
  // wins: A=1 in Environment and A=2 in a file give 2.
  auto files = GetSystemDServiceEnvironmentFile(service);
  if (!files) {
    // The Environment variables gathered so far stay in out next to the error, whereas a file that
    // fails to load below returns an empty map.
    out.error = files.error();
    return out;
  }
  for (const auto& f : *files) {
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || s == f;
    if (skipped) continue;
    auto vars = LoadEnvVarsFromShellFile(runner, f);
    if (!vars) return LoadedEnvVars{{}, vars.error()};
    for (auto& [k, v] : *vars) out.vars[k] = v;
  }
  return out;
}

CollectedExecEnvVars CollectSystemDExecEnvVars(const std::vector<std::string>& args) {
  // names answers membership and ordered keeps the first appearance: {"--a=$X", "$Y", "b$X"} gives
  // X, Y.
  CollectedExecEnvVars out;
  const RE2& re = ReferencePattern();
  for (const auto& arg : args) {
    re2::StringPiece text(arg);
    size_t pos = 0;
    re2::StringPiece m[3];
    // RE2::Match keeps the whole argument as context, so "^" matches only at its start and a
    // character consumed by a match cannot precede the next one.
    while (pos <= arg.size() && re.Match(text, pos, arg.size(), RE2::UNANCHORED, m, 3)) {
      std::string name = m[1].data() != nullptr ? std::string(m[1]) : std::string(m[2]);
      if (!name.empty() && out.names.insert(name).second) out.ordered.push_back(name);
      size_t end = static_cast<size_t>(m[0].data() - arg.data()) + m[0].size();
      pos = m[0].empty() ? end + 1 : end;
    }
  }
  return out;
}

std::string SubstituteEnvVarsInSystemDExecArg(std::string_view arg, const EnvMap& env) {
  const RE2& re = BracedPattern();
  std::string out;
  std::string_view rest = arg;
  re2::StringPiece m[2];
  for (;;) {
    // Each search treats the rest as a text of its own, so "^" matches at its start again.
    re2::StringPiece text(rest.data(), rest.size());
    if (!re.Match(text, 0, rest.size(), RE2::UNANCHORED, m, 2)) {
      out.append(rest);
      return out;
    }
    // The match may begin with the byte before the "$"; the reference itself is "${" + name +
    // "}" at the end of the match.
    size_t start = static_cast<size_t>(m[0].data() - rest.data());
    // For "--ip=${IP}:80" the match is "=${IP}", start is 4 and the name begins at 7, so dollar is
    // 5: "--ip=" is copied, the value appended, and rest goes on at 10 with ":80". The inserted
    // value is not searched again.
    size_t dollar = static_cast<size_t>(m[1].data() - rest.data()) - 2;
    out.append(rest.substr(0, dollar));
    out += Lookup(env, std::string(m[1]));
    rest = rest.substr(start + m[0].size());
  }
}

std::vector<std::string> InterpretSystemDExecSlice(const std::vector<std::string>& args,
                                                   const EnvMap& env) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    std::string name;
    // A whole-word $NAME may become several arguments or none, while other arguments remain one
    // each. With OPTS="-a 'b c'" and N=1, {"$OPTS", "--n=${N}"} gives -a, b c and --n=1.
    if (RE2::FullMatch(arg, WholeWordPattern(), &name)) {
      for (auto& w : ParseSystemDExecString(Lookup(env, name))) out.push_back(std::move(w));
      continue;
    }
    out.push_back(SubstituteEnvVarsInSystemDExecArg(arg, env));
  }
  return out;
}

std::vector<std::string> ParseSystemDExecString(std::string_view text) {
  // kOutside is between words, kPlain inside a word but outside quotes. The difference matters at
  // white space and at the end: only a started word is stored.
  enum class State { kOutside, kPlain, kSingle, kDouble };
  State state = State::kOutside;
  bool escaped = false;
  std::string word;
  std::vector<std::string> out;
  for (char c : text) {
    if (!escaped) {
      // The backslash works in all states, also between single quotes: the next byte is taken
      // literally, so an escaped space outside a word starts one.
      if (c == '\\') {
        escaped = true;
        continue;
      }
      if (IsSpace(c)) {
        if (state == State::kOutside) continue;
        if (state == State::kPlain) {
          out.push_back(std::move(word));
          word.clear();
          state = State::kOutside;
          continue;
        }
        word += c;
        continue;
      }
      if (c == '\'' && state != State::kDouble) {
        // A closing quote returns to kPlain, not kOutside, so adjoining parts join: a'b c'd is the
        // word "ab cd", and '' alone gives an empty word.
        state = state == State::kSingle ? State::kPlain : State::kSingle;
        continue;
      }
      if (c == '"' && state != State::kSingle) {
        state = state == State::kDouble ? State::kPlain : State::kDouble;
        continue;
      }
    }
    if (state == State::kOutside) state = State::kPlain;
    word += c;
    escaped = false;
  }
  // An unclosed quote still yields its word, and a backslash at the very end is dropped.
  if (state != State::kOutside) out.push_back(std::move(word));
  return out;
}

namespace {

std::string QuoteExecWord(std::string_view s) {
  std::string q = lib::strconv::Quote(s);
  std::string out;
  out.reserve(q.size());
  for (char c : q) {
    // systemd expands % specifiers in unit files, so 50% is written as 50%%.
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

std::string GenerateSystemDServiceExecStart(std::string_view path,
                                            const std::vector<std::string>& argv,
                                            bool ignore_failure) {
  std::string line = "ExecStart=";
  if (ignore_failure) line += "-";
  // With "@" systemd takes the word after the path as argv[0]. Path /usr/bin/k with argv {k, -v}
  // gives ExecStart=@"/usr/bin/k" "k" "-v"; when argv[0] equals the path, the plain form says the
  // same.
  if (argv.empty() || argv[0] != path) {
    line += "@" + QuoteExecWord(path);
    if (!argv.empty()) line += " ";
  }
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += " ";
    line += QuoteExecWord(argv[i]);
  }
  return line;
}

}  // namespace tolvo::utils
