#pragma once
// The user's checklist beside an economy's harness conversation; checking an item off tells the
// harness to go ahead with it.

#include <string>
#include <string_view>

#include "api/methods/context.h"
#include "util/error.h"

namespace quorvane {

class Store;

// `checklist.list`, `checklist.add` or `checklist.toggle` in one write transaction; every method
// answers with the whole checklist, oldest item first.
Result<Json> checklist_call(Store& store, const RequestContext& ctx, std::string_view method,
                            const std::string& economy_id, const Json& params);

}  // namespace quorvane
