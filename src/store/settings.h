#pragma once
// Installation-wide settings: one JSON value per key in the settings table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/conn.h"

namespace quorvane {

class Store;

// The stored value parsed; none for a missing key, a failed query or text that is not JSON.
std::optional<Json> get_setting(Conn& c, std::string_view key);
// Replaces any earlier value; the caller announces the change where it should be.
Result<void> set_setting(Conn& c, std::string_view key, const Json& value);
// get_setting on a pooled read-only connection; none also when no reader can be opened.
std::optional<Json> read_setting(Store& store, std::string_view key);
// The standard settings with their defaults, in the order they are written.
std::vector<std::pair<std::string, Json>> default_settings();
// Writes each standard setting that has no row yet; stored values are left exactly as they are.
Result<void> ensure_default_settings(Conn& c);

// Bounds on what agents may write or make others pay for: members of the `limits` setting.
inline constexpr std::string_view kAgentTextBytes = "max_agent_text_bytes";
inline constexpr std::string_view kHelpersPerAgent = "max_helpers_per_agent";
inline constexpr std::string_view kLiveAgentsPerEconomy = "max_live_agents_per_economy";
inline constexpr std::string_view kOpenQuestionsPerAgent = "max_open_questions_per_agent";
inline constexpr std::string_view kPendingLoansPerAgent = "max_pending_loans_per_agent";
inline constexpr std::string_view kReportReaskMinutes = "report_reask_minutes";
// What an economy's agents keep in the data folder, in bytes: their workspaces together, the shared
// folder (published tools and artifacts, deliveries, the agents' artifact folders), and the file versions
// the checkpoint scans copy into the object store.
inline constexpr std::string_view kWorkspaceBytesPerEconomy = "max_workspace_bytes_per_economy";
inline constexpr std::string_view kSharedBytesPerEconomy = "max_shared_bytes_per_economy";
inline constexpr std::string_view kObjectBytesPerEconomy = "max_object_bytes_per_economy";
// What one agent keeps on disk (its workspace and its artifact folder); unset, the economy's bound.
inline constexpr std::string_view kWorkspaceBytesPerAgent = "max_workspace_bytes_per_agent";
// The room the data folder's disk keeps for the store: below it no agent program starts and running ones
// are interrupted; 0 turns the check off.
inline constexpr std::string_view kMinFreeDiskBytes = "min_free_disk_bytes";

// The bound named by a member of the `limits` setting: the member when it is a number of at least 0
// (a fraction cut to a whole number), else its default.
int64_t limit_setting(Conn& c, std::string_view member);
// The same from a value of the `limits` setting already read.
int64_t limit_of(const Json& limits, std::string_view member);
// The member of a value of the `limits` setting when it is a number of at least 0, else none.
std::optional<int64_t> limit_member(const Json& limits, std::string_view member);
// limit_setting on a pooled read-only connection; the default also when no reader can be opened.
int64_t read_limit_setting(Store& store, std::string_view member);
// Why the members of the `limits` setting given here cannot be stored, or none when they can: `max_active`
// is a whole number of at least 1, `model_token_budget` a whole number of at least 0 or null. Only the
// members given are read, so a value stored before these checks stays replaceable.
std::optional<std::string> limits_refusal(const Json& given);

// "(setting limits.{member})": how a refusal names the setting of its bound.
std::string limit_setting_note(std::string_view member);

}  // namespace quorvane
