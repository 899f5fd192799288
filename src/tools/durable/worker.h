#pragma once
// The owned worker that carries one durable tool invocation out once: preparation, the decision route
// for agents, the tool run, and the one ending it writes.

#include <cstdint>
#include <optional>
#include <string>

#include "process/system_scope.h"
#include "store/conn.h"

namespace quorvane {

class Store;

// A JSON integer of at least 1.
std::optional<uint64_t> positive_integer(const Json& value);
// The binding's `generation` when it is an integer that fits.
std::optional<int64_t> binding_generation(const Json& binding);

// The answer of invoke_tool, or the error that ended the run.
using InvocationOutcome = Result<Json>;

// The thread body; it never throws and never retries.
void run_legacy_invocation(Store& store, std::string id);

// Inside one write transaction: a queued row whose scope holds becomes preparing; answers the row as
// it was read.
Result<Json> mark_legacy_invocation_preparing_txn(Conn& c, const std::string& id);
// On a pooled reader: the row is still preparing and the worker's scope still holds.
Result<void> check_legacy_invocation_preparing(Store& store, const std::string& id, const SystemScope& scope);
// Inside one write transaction: completed, failed or uncertain; cancelling when the owner cancelled it
// or its scope no longer holds.
Result<void> finish_legacy_invocation_txn(Conn& c, const std::string& id, const InvocationOutcome& outcome);
// Inside one write transaction: a cancelling row becomes cancelled; any other is left alone.
Result<void> finish_legacy_cancellation_txn(Conn& c, const std::string& id);
// Inside one write transaction: the worker thread could not be started.
Result<void> fail_legacy_invocation_txn(Conn& c, const std::string& id, const std::string& start_error);

}  // namespace quorvane
