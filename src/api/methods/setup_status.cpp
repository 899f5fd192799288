/*
 * Gathers the state of the installation into one reply and derives the user's next step from it.
 * The database reads share one snapshot, while the runtime status and the free disk room are
 * measured in the same pass from outside the database. Apart from the economies, a read that fails
 * or finds nothing turns into null or 0, so the status still comes back when parts of it are
 * missing.
 */
#include "api/methods/setup_status.h"

#include <nlohmann/json.hpp>

#include "api/methods/economy_handlers.h"
#include "runtime/selection.h"
#include "scheduler/turns/disk_room.h"
#include "scheduler/turns/turns.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/files.h"
#include "util/version.h"

namespace quorvane {

Result<Json> setup_status(Store& store) {
  // One snapshot: six reads take the read lock once.
  // What the start found wrong and set right, kept then; never computed again here.
  Json findings = store.start_findings();
  return store.read_snapshot([&findings](Conn& c) -> Result<Json> {
    auto economies = list_economies(c);
    if (!economies) return fail(economies.error());
    Json selected = get_setting(c, "selected_economy").value_or(Json());
    // MAX over an empty table is NULL, which COALESCE turns into 0; a failed query is also shown
    // as 0 in the reply.
    auto schema = query_i64(c, "SELECT COALESCE(MAX(version),0) FROM schema_version");
    Json runtime = runtime_status_json();
    int64_t running = count_running_turns(c).value_or(0);
    // Read before the disk is measured, because measure_disk_room works from these limits.
    Json limits = get_setting(c, "limits").value_or(Json());
    Json disk = disk_room_json(measure_disk_room(limits));
    Json access = get_setting(c, "access").value_or(Json());
    // A runtime is ready exactly when the automatic choice finds one.
    const bool ready = !runtime["auto_choice"].is_null();
    // Taken now, because the list is moved into the reply below. A missing runtime comes first in
    // the choice of the next step: with neither a runtime nor an economy, the user is told to
    // connect a runtime.
    const bool none = economies->empty();
    std::string_view next_step =
        !ready ? "Connect a model runtime: install the Codex CLI and run `codex login`, or install Claude Code."
        : none ? "Describe an outcome to create your first economy."
               : "Ready.";
    return Json{{"product", "Quorvane"},
                {"version", kVersion},
                {"website", kWebsite},
                {"home", data_dir()},
                {"schema", schema ? schema->value_or(0) : 0},
                {"runtime", std::move(runtime)},
                {"running_turns", running},
                {"limits", std::move(limits)},
                {"disk", std::move(disk)},
                {"access", std::move(access)},
                {"economies", std::move(*economies)},
                {"selected_economy", std::move(selected)},
                {"ready", ready},
                {"findings", std::move(findings)},
                {"next_step", next_step}};
  });
}

}  // namespace quorvane
