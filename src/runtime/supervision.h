#pragma once
// A model runtime run as a supervised child: admitted against the store, started in its own process
// group under the child registry, fed the prompt, its JSON output lines handed to the adapter's
// handler, its standard error kept under <data>/run, held to the run's time limit, and its exit made
// into a RuntimeOutcome.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "process/system_scope.h"
#include "runtime/launch.h"

namespace quorvane {

class Store;

// The adapter's handler for one JSON line of the runtime's standard output.
using RunEventHandler = std::function<void(const Json& event, RuntimeOutcome& outcome, const ProgressSink& sink)>;

// How a child is admitted: as a turn's runtime (the turn must still run with the launch's capability),
// as system work (its scope must still hold), or by the registry alone.
struct ChildAdmission {
  enum class Kind { registry_only, turn, system };
  Kind kind = Kind::registry_only;
  Store* store = nullptr;
  std::optional<SystemScope> scope;

  static ChildAdmission registry_only() { return {}; }
  static ChildAdmission turn(Store& store) { return {Kind::turn, &store, std::nullopt}; }
  static ChildAdmission system(Store& store, SystemScope scope) { return {Kind::system, &store, std::move(scope)}; }
};

// The error of a run that its owner stopped once it had started (a cancel, an economy stop, the daemon's
// stop), whichever runner ran it.
inline constexpr std::string_view kStoppedRunError = "the turn was cancelled and its processes were stopped";

// How long a runtime may take to exit on its own once its final event has been recorded.
inline constexpr std::chrono::milliseconds kExitGrace{250};

// Runs the command under the registry key of the launch's turn id and answers when the child and
// everything reading its output have finished. Never fails: every failure is in the outcome's `error`,
// and `cancelled` is set only when a stop was recorded for the child (kill_child).
RuntimeOutcome execute_runtime_child(Command command, const TurnLaunch& launch, const ProgressSink& sink,
                                     const std::optional<std::string>& last_message_path,
                                     const RunEventHandler& handler, const ChildAdmission& admission);

// The last n characters of a UTF-8 text (the whole text when shorter).
std::string last_characters(std::string_view text, size_t n);

}  // namespace quorvane
