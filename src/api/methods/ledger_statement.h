#pragma once
// The ledger summary of one economy: totals by kind, the latest entries and what was issued.

#include <string_view>

#include "store/conn.h"

namespace quorvane {

// {by_kind, recent (at most 40, newest first), issued_total, note}
Result<Json> ledger_statement(Conn& c, std::string_view economy_id);

}  // namespace quorvane
