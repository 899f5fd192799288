#pragma once
// Installation-wide settings: one JSON value per key in the settings table.

#include "db/conn.h"

namespace quorvane {

// Writes each standard setting that has no row yet; stored values are left exactly as they are.
Result<void> ensure_default_settings(Conn& c);

}  // namespace quorvane
