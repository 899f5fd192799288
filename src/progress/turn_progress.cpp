/*
 * Accepts progress reports and stores nothing: a sink call opens a write transaction in which
 * recording simply succeeds.
 */
#include "progress/turn_progress.h"

#include "db/store.h"

namespace quorvane {

Result<void> record_turn_progress(Conn&, const TurnProgressScope&, const std::string&, const std::string&,
                                  const Json&) {
  return {};
}

Result<void> write_turn_progress(Store& store, const TurnProgressScope& turn, const std::string& kind,
                                 const std::string& text, const Json& details) {
  return store.write_transaction([&](Conn& c) { return record_turn_progress(c, turn, kind, text, details); });
}

// The sink shares ownership of the store, so the store outlives the sink. A failed write's result
// is dropped, so the reporter gets no error value.
ProgressSink make_progress_sink(std::shared_ptr<Store> store, TurnProgressScope turn) {
  return [store = std::move(store), turn = std::move(turn)](const std::string& kind, const std::string& text,
                                                            Json details) {
    (void)write_turn_progress(*store, turn, kind, text, details);
  };
}

}  // namespace quorvane
