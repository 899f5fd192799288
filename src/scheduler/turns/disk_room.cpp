/*
 * Measures the free space of the data folder's disk against a configured bound and interrupts
 * running turns when it is short. The single-turn and the whole-process entry differ mainly in the
 * query that picks the turns: both interrupt them in one write transaction and stop their
 * programs, tool runs and system work after the commit. interrupt_turn_for_disk_room acts on the
 * reading its caller passes and does not check low() again, so the caller has to decide first.
 */
#include "scheduler/turns/disk_room.h"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/machine_facts.h"
#include "process/child_registry.h"
#include "process/process_registry.h"
#include "runtime/supervision.h"
#include "scheduler/turns/recovery.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/files.h"
#include "util/ids.h"

namespace quorvane {

namespace {

constexpr const char* kResumePrompt =
    "Resume your previous work: it was stopped while the disk was short of room for Quorvane's records. Check your "
    "workspace and continue.";

// The query must select running turns and include id, which is read here; the whole row goes to
// interrupt_turn. Selecting and interrupting share a transaction, so the rows acted on are the
// ones just read. The first failure ends the call, and no ids come back to be stopped.
Result<std::vector<std::string>> interrupt_turns_txn(Store& store, const DiskRoom& room, const std::string& sql,
                                                      const SqlParams& params) {
  std::string reason = disk_room_reason(room);
  return store.write_transaction([&](Conn& c) -> Result<std::vector<std::string>> {
    auto turns = query_json(c, sql, params, kNoJsonColumns);
    if (!turns) return fail(turns.error());
    const TurnInterruption why{reason, kResumePrompt, reason, "disk short of room"};
    std::vector<std::string> ids;
    int64_t now = now_ms();
    for (const Json& turn : *turns) {
      if (auto r = interrupt_turn(c, turn, why, now); !r) return fail(r.error());
      ids.push_back(turn["id"].get<std::string>());
    }
    return ids;
  });
}

void stop_turn_work(const std::vector<std::string>& turn_ids) {
  for (const std::string& id : turn_ids) {
    kill_child(id);
    stop_tool_processes(id);
    kill_system_work_requiring_turn(id);
  }
}

}  // namespace

DiskRoom measure_disk_room(const Json& limits) {
  DiskRoom room;
  room.min_free_bytes = limit_of(limits, kMinFreeDiskBytes);
  // With a bound of 0 the disk is not read: free_bytes stays -1 and low() answers false.
  if (room.min_free_bytes > 0) room.free_bytes = available_disk_bytes(data_dir());
  return room;
}

DiskRoom measure_disk_room(Store& store) {
  return measure_disk_room(read_setting(store, "limits").value_or(Json::object()));
}

std::string disk_room_reason(const DiskRoom& room) {
  // The free figure moves all the time; the reason agents show stays the same while they wait.
  return fmt::format("waiting for disk room: the data folder's disk has less free than the {} bytes kept for "
                     "Quorvane's records {}",
                     room.min_free_bytes, limit_setting_note(kMinFreeDiskBytes));
}

Json disk_room_json(const DiskRoom& room) {
  return Json{{"free_bytes", room.free_bytes},
              {"min_free_bytes", room.min_free_bytes},
              {"low", room.low()},
              {"reason", room.low() ? Json(disk_room_reason(room)) : Json(nullptr)}};
}

Result<void> interrupt_turn_for_disk_room(Store& store, const std::string& turn_id, const DiskRoom& room) {
  auto ids = interrupt_turns_txn(store, room,
                                 "SELECT id,economy_id,agent_id,role FROM turns WHERE id=?1 AND status='running'",
                                 {turn_id});
  if (!ids) return fail(ids.error());
  stop_turn_work(*ids);
  store.notify_event_waiters();
  return {};
}

Result<int64_t> watch_disk_room(Store& store) {
  DiskRoom room = measure_disk_room(store);
  if (!room.low()) return 0;
  // lease_pid keeps the turns of other processes on the same store out of the selection.
  auto ids = interrupt_turns_txn(store, room,
                                 "SELECT id,economy_id,agent_id,role FROM turns WHERE status='running' AND lease_pid=?1",
                                 {static_cast<int64_t>(::getpid())});
  if (!ids) return fail(ids.error());
  stop_turn_work(*ids);
  // Nothing changed when no turn was picked, so nobody is woken.
  if (!ids->empty()) store.notify_event_waiters();
  return static_cast<int64_t>(ids->size());
}

}  // namespace quorvane
