// The condition table and the node status document.
//
// A condition records the outcome of one recurring step ("TolvoAgentKubeletReady", ...) as a
// status "True", "False" or "Unknown" with a reason, a message and two times. One update
// operation per condition turns the step's inputs into the condition's new state by one of two
// rules (see updateConditionBasedOnErrors and updateConditionBasedOnRestartAndErrors), and
// GenerateStatus builds the node status document from the table.
//
// Process-wide state: DefaultConditions() holds the table of this process (empty at start,
// never saved) and uses the default clock. Tests build their own Conditions with a fresh table
// and a fake clock. The table has no lock: it is read and written only by the thread of the
// agent's or the seeder's loop.
//
// Messages are the texts of the errors passed in (one error: its own text; several: the list
// form ["a","b"]). They are published on the Node and in the secret store, so before they are
// stored, the credentials and query strings of URLs in them are masked ("https://***@host",
// "?***") and texts longer than kMaxMessageBytes are cut.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/pkg/communication/status.h"
#include "lib/clock/clock.h"
#include "lib/errors/errors.h"

namespace tolvo::config {
class Config;
}

namespace tolvo::conditions {

using communication::Time;
using communication::TolvoCondition;
using communication::TolvoNodeStatus;

inline constexpr size_t kMaxMessageBytes = 4096;

// Condition types.
inline constexpr const char* kAgentInstanceReady = "TolvoAgentInstanceReady";
inline constexpr const char* kAgentContainerEngineReady = "TolvoAgentContainerEngineReady";
inline constexpr const char* kAgentKubeletReady = "TolvoAgentKubeletReady";
inline constexpr const char* kAgentReady = "TolvoAgentReady";
inline constexpr const char* kSeederInstanceReady = "TolvoSeederInstanceReady";
inline constexpr const char* kSeederSecretStoreReady = "TolvoSeederSecretStoreReady";
inline constexpr const char* kSeederAgentReady = "TolvoSeederAgentReady";

// Condition type to record; an entry exists from the first update of its type on.
using ConditionTable = std::map<std::string, TolvoCondition>;

// The reason an error gives the condition it fails, in place of the reason of its input (a
// wait that is no fault, a change that the readers must see): attached with WithReason.
struct ConditionReason : lib::errors::Detail {
  explicit ConditionReason(std::string r) : reason(std::move(r)) {}
  std::string reason;
};
Error WithReason(const Error& err, std::string reason);

// The error rule. With no record a new one starts as "Unknown" with both times at now. The
// heartbeat becomes now; the reason is the error reason at the position of the first failing
// input (the last reason past the end of the list; the error's own ConditionReason when it
// carries one), the true reason when nothing fails; the
// status "False" with the joined errors' text as the message, or "True" with the true message;
// the transition time moves to now when the status text changed.
TolvoCondition updateConditionBasedOnErrors(const std::optional<TolvoCondition>& current,
                                            const std::string& type, const std::string& true_reason,
                                            const std::string& true_message,
                                            const std::vector<std::string>& error_reasons,
                                            const std::vector<Error>& errs, Time now);

// The restart rule. A new record starts with an empty status. Then: any error gives "False"
// with the error reason (as the error rule picks it) and text; a restart after "Unknown" or "False"
// gives "False" with the repeated-restart words; a restart after "True" or a new record gives
// "Unknown" with the restart words; otherwise "True" with the true words.
TolvoCondition updateConditionBasedOnRestartAndErrors(
    const std::optional<TolvoCondition>& current, const std::string& type,
    const std::string& true_reason, const std::string& true_message,
    const std::string& repeated_reason, const std::string& repeated_message,
    const std::string& restart_reason, const std::string& restart_message, bool restarted,
    const std::vector<std::string>& error_reasons, const std::vector<Error>& errs, Time now);

// The agent's own condition: a digest mismatch becomes the error "Agent hash %q is different
// from the hash saved in <var_lib_dir>/tolvo: %q", then the error rule over (stat error, read
// error, mismatch).
TolvoCondition updateTolvoAgentInstanceReady(const std::optional<TolvoCondition>& current,
                                             const std::string& current_hash,
                                             const std::string& saved_hash, const Error& stat_err,
                                             const Error& read_err, Time now);

struct StatusResult {
  std::string yaml;  // empty when rendering failed
  TolvoNodeStatus status;
};

// The table and the clock its updates read (once per operation, in UTC).
class Conditions {
 public:
  explicit Conditions(const lib::clock::Clock* clock = nullptr) : clock_(clock) {}

  void UpdateTolvoAgentInstanceReady(const std::string& current_hash, const std::string& saved_hash,
                                     Error stat_err, Error read_err);
  void UpdateTolvoAgentContainerEngineReady(bool restarted, Error err);
  void UpdateTolvoAgentKubeletReady(bool restarted, Error err);
  // note, when given, follows the message of the True condition ("Agent is running; <note>").
  void UpdateTolvoAgentReady(Error secret_package_err, Error secret_store_err,
                             const std::string& note = {});
  // A warning of the configuration that every later TolvoAgentReady message ends with ("" for
  // none): the agent's load warns of it once, the condition keeps saying it.
  void SetAgentReadyWarning(std::string warning) { agent_ready_warning_ = std::move(warning); }
  void UpdateTolvoSeederInstanceReady(Error first, Error second);
  void UpdateTolvoSeederSecretStoreReady(Error server_err, Error access_err);
  void UpdateTolvoSeederAgentReady(bool restarted, Error check_err, Error setup_err,
                                   Error restart_err);

  // The node status document over this table (the configuration may be null).
  StatusResult GenerateStatus(
      config::Config* cfg, const std::string& node_name, const std::string& binary_sha256,
      Time start_time, const std::string& agent_binary_sha256 = {},
      const std::string& agent_config_sha256 = {},
      const std::map<std::string, std::string>& agent_extension_sha256 = {}) const;

  ConditionTable& Table() { return table_; }
  const ConditionTable& Table() const { return table_; }

 private:
  Time Now() const;
  std::optional<TolvoCondition> Current(const std::string& type) const;

  const lib::clock::Clock* clock_;  // null: the default clock
  ConditionTable table_;
  std::string agent_ready_warning_;
};

// The document over a given table at the given time.
StatusResult generateStatus(config::Config* cfg, const std::string& node_name,
                            const std::string& binary_sha256, Time start_time,
                            const std::string& agent_binary_sha256,
                            const std::string& agent_config_sha256,
                            const std::map<std::string, std::string>& agent_extension_sha256,
                            const ConditionTable& table, Time now);

// The process-wide table; its operations are the members above (one path for every table).
Conditions& DefaultConditions();

// The message stored for an error text: URL credentials and query strings masked, the length
// capped at kMaxMessageBytes (cut at a character boundary, "... (truncated)" appended).
std::string SafeMessage(const std::string& text);

}  // namespace tolvo::conditions
