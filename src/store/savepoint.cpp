/*
 * Runs the savepoint statements behind with_savepoint; all use the one name unit, so in nested use
 * SQLite acts on the innermost savepoint.
 */
#include "store/savepoint.h"

namespace quorvane {

Result<void> savepoint_begin(Conn& c) {
  auto s = c.cached("SAVEPOINT unit");
  if (!s) return fail(s.error());
  return s->run();
}

Result<void> savepoint_release(Conn& c) {
  auto s = c.cached("RELEASE unit");
  if (!s) return fail(s.error());
  return s->run();
}

void savepoint_rollback(Conn& c) {
  if (auto s = c.cached("ROLLBACK TO unit"); s) (void)s->run();
  // ROLLBACK TO undoes the writes but leaves the savepoint on the stack; without this release an
  // outer unit's release would match the leftover one.
  if (auto s = c.cached("RELEASE unit"); s) (void)s->run();
}

}  // namespace quorvane
