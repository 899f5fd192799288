#pragma once
// The thread that runs one claimed turn: it loads the turn, composes its prompt, picks the runtime,
// hands the launch to the runtime and records the outcome; any error or panic fails the turn.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/launch.h"
#include "runtime/selection.h"
#include "util/error.h"

namespace quorvane {

class Conn;
class Store;

// The failure of a turn that found no model runtime to run it.
inline constexpr std::string_view kNoRuntimeText =
    "No model runtime is connected, so this turn could not run. Install the Codex CLI (`npm i -g @openai/codex`, "
    "then `codex login`) or Claude Code (`claude`), then send your message again. Nothing was lost.";

// The body of the detached thread "turn-<id>"; the capability is the turn's clear bearer secret. The end of
// a turn that the store cannot take for a fault of its own (a full disk) is written again, with a growing
// pause, until it is recorded.
void turn_thread_main(std::shared_ptr<Store> store, std::string turn_id, std::string capability);
// How many turn threads of this process are running now.
int64_t live_turn_threads();
// Runs the turn to its end; an error is for turn_thread_main to turn into a failed turn.
Result<void> run_turn(const std::shared_ptr<Store>& store, const std::string& turn_id, const std::string& capability);
// Fails a claimed turn whose thread could not start; its runtime never ran. When the store does not take
// the failure, the turn is noted for settle_unrecorded_turn_ends.
Result<void> fail_unstarted_turn(Store& store, const std::string& turn_id, const std::string& error);
// Notes a turn of this process whose thread has ended (or never ran) without its end recorded, with the
// failure to record for it (empty: that its thread ended unrecorded).
void note_unrecorded_turn_end(const std::string& turn_id, std::string failure);
// Fails each noted turn still running, and forgets the ones that no longer are; the first error is answered
// and the rest wait for the next call.
Result<void> settle_unrecorded_turn_ends(Store& store);

// The fixed instructions of a role: the harness's for "harness", the worker's for every other role.
std::string_view turn_system_prompt(std::string_view role);

struct TurnForLaunch {
  Json turn;    // the turns row
  Json agent;   // load_agent of its agent
  Json access;  // the `access` setting, an empty object when unset
  std::string prompt;
};
// One pooled read: the turn ("not_found" when missing), its agent, the `access` setting and the prompt.
Result<TurnForLaunch> read_turn_for_launch(Store& store, const std::string& turn_id);
// Image attachments of the newest user message in the turn's conversation.
Result<std::vector<std::string>> latest_user_image_paths(Store& store, const Json& turn);
// The role's runtime from the `runtime` setting, then the agent's own runtime, model and effort.
RuntimeChoice choose_turn_runtime(Store& store, std::string_view role, const Json& agent);
// `turn_timeout_minutes` of the `runtime` setting when it is a non-negative whole number.
std::optional<std::chrono::milliseconds> turn_time_limit(const std::optional<Json>& runtime_setting);
// The launch of a loaded turn; creates the agent's shared artifacts folder. Starts nothing.
TurnLaunch build_turn_launch(Store& store, const TurnForLaunch& loaded, const std::string& capability,
                             const RuntimeChoice& choice, std::optional<TurnJobBinding> job_binding);

// In one write transaction: the running turn's capability is revoked and its native tool uses still
// `running` end `unknown`.
Result<void> revoke_turn_capability(Store& store, const std::string& turn_id);
// Inside a transaction: the turn's native tool uses still `running` end `unknown` (no result was seen).
Result<void> mark_native_receipts_unknown_txn(Conn& c, const std::string& turn_id);
// One write transaction.
Result<void> requeue_turn_on_context_change(Store& store, const std::string& turn_id);

}  // namespace quorvane
