// The command table of a provider run: each recorded command as "<limit in s> <what>", the
// service controller's scripts as "<action> <service>", other scripts as they are, markers of
// the fake engine as their text.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/pkg/node/setup/test/fixture.h"

namespace tolvo::setup::distros::testing {

using namespace setup::testing;  // NOLINT: the shared setup fixture

inline std::string Row(const fakes::RecordedCommand& c) {
  static const std::map<std::string, std::string> scripts = [] {
    std::map<std::string, std::string> m;
    for (const char* name : {"docker", "ntpd", "chronyd", "systemd-timesyncd", "network"}) {
      for (const char* action : {"start", "stop", "restart"}) {
        m[system::Controller::ActionScript(action, name)] = std::string(action) + " " + name;
      }
      for (const char* action : {"enable", "disable"}) {
        m[system::Controller::EnableScript(action, name)] = std::string(action) + " " + name;
      }
    }
    m[system::Controller::DaemonReloadScript()] = "daemon-reload";
    return m;
  }();
  const long secs =
      c.timeout ? std::chrono::duration_cast<std::chrono::seconds>(*c.timeout).count() : -1;
  std::string what;
  if (c.kind != exe::Kind::kBash) {
    what = c.Line();
  } else if (c.script.starts_with("# ")) {
    what = c.script.substr(2);
  } else {
    auto it = scripts.find(c.script);
    what = it != scripts.end() ? it->second : c.script;
  }
  return std::to_string(secs) + " " + what;
}

inline std::vector<std::string> Table(const fakes::FakeRunner& fake) {
  std::vector<std::string> out;
  for (const auto& c : fake.Commands()) out.push_back(Row(c));
  return out;
}

// The rows of the engine configuration step after an installation (docker_storage is fixed to
// overlay2 by the node; the cgroup probe and the NVIDIA check run their own commands first, so
// the step is matched from the engine marker on).
inline const std::vector<std::string> kEngineTail = {"600 engine update configs",
                                                     "600 daemon-reload", "600 stop docker",
                                                     "600 start docker", "600 docker info"};

// The rows from the first that starts with prefix on; empty when none does.
inline std::vector<std::string> From(const std::vector<std::string>& rows,
                                     const std::string& prefix) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].starts_with(prefix)) return {rows.begin() + static_cast<long>(i), rows.end()};
  }
  return {};
}

// The rows before the first that starts with prefix (all when none does).
inline std::vector<std::string> Before(const std::vector<std::string>& rows,
                                       const std::string& prefix) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].starts_with(prefix)) return {rows.begin(), rows.begin() + static_cast<long>(i)};
  }
  return rows;
}

}  // namespace tolvo::setup::distros::testing

namespace tolvo::setup::distros::testing {

// The first rows are exactly `head`; with the engine step, the rows end with it.
inline void ExpectTable(const std::vector<std::string>& rows, const std::vector<std::string>& head,
                        bool engine) {
  ASSERT_GE(rows.size(), head.size()) << ::testing::PrintToString(rows);
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + static_cast<long>(head.size())),
            head);
  if (engine) {
    EXPECT_EQ(From(rows, "600 engine update configs"), kEngineTail);
  } else {
    EXPECT_EQ(rows.size(), head.size()) << ::testing::PrintToString(rows);
  }
}

}  // namespace tolvo::setup::distros::testing
