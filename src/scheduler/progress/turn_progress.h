#pragma once
// What a running turn reports through its ProgressSink becomes durable: the turn's progress text,
// public notes, harness summaries and receipts of the runtime's own tool uses.

#include <memory>
#include <string>

#include "runtime/launch.h"
#include "util/error.h"

namespace quorvane {

class Conn;
class Store;

// The turn a sink reports for.
struct TurnProgressScope {
  std::string economy_id;
  std::string agent_id;
  std::string turn_id;
  std::string role;
};

// Records one report inside the caller's write transaction.
Result<void> record_turn_progress(Conn& c, const TurnProgressScope& turn, const std::string& kind,
                                  const std::string& text, const Json& details);
// record_turn_progress in a write transaction of its own.
Result<void> write_turn_progress(Store& store, const TurnProgressScope& turn, const std::string& kind,
                                 const std::string& text, const Json& details);
// The sink of one turn: each report is written in its own transaction and a failed one is dropped.
ProgressSink make_progress_sink(std::shared_ptr<Store> store, TurnProgressScope turn);

}  // namespace quorvane
