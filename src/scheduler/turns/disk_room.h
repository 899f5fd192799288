#pragma once
// The room the data folder's disk keeps for the store (`limits.min_free_disk_bytes`): below it no agent
// program starts, running turns are interrupted with their agents asked to resume, and agents wait until
// there is room again. The owner's requests are served throughout.

#include <cstdint>
#include <string>

#include "util/error.h"

namespace quorvane {

class Store;

struct DiskRoom {
  int64_t free_bytes = -1;  // what the data folder's file system has left; -1 when it cannot be read
  int64_t min_free_bytes = 0;
  // Short of room: the check is on and the reading is below it. A disk that cannot be read stops nothing.
  bool low() const { return min_free_bytes > 0 && free_bytes >= 0 && free_bytes < min_free_bytes; }
};

// Reads the data folder's free space against the bound of a value of the `limits` setting.
DiskRoom measure_disk_room(const Json& limits);
// The same with the `limits` setting read from the store.
DiskRoom measure_disk_room(Store& store);
// Why agents wait while the disk is short of room, naming the setting; the same text while the bound stays.
std::string disk_room_reason(const DiskRoom& room);
// {free_bytes, min_free_bytes, low, reason (null when there is room)} for `status`.
Json disk_room_json(const DiskRoom& room);

// One write transaction: the turn, when still running, is interrupted for the disk's room (its agent asked
// to resume); then its program, tool runs and system work are stopped.
Result<void> interrupt_turn_for_disk_room(Store& store, const std::string& turn_id, const DiskRoom& room);
// Reads the disk's room and, when short, interrupts every running turn this process started. Answers how
// many were interrupted.
Result<int64_t> watch_disk_room(Store& store);

}  // namespace quorvane
