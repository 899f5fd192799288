#pragma once
// The saved Codex session of each agent, continued across its turns.

#include <string>

#include "util/error.h"

namespace quorvane {

class Store;

// One write transaction: forgets the saved session of the turn's agent, only while the turn runs with
// this capability.
Result<void> delete_codex_session(Store& store, const std::string& turn_id, const std::string& capability);

}  // namespace quorvane
