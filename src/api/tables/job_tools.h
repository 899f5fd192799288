#pragma once
// The job and tool-run tool definitions, kept outside the constant tables because their schemas nest.

#include "api/tables/tool_tables.h"
#include "util/error.h"

namespace quorvane {

// The host's ten job and pinned-run tools, or the five agent tools for the worker and harness roles,
// as tool definitions in list order.
Json append_job_tools(McpRole role);

}  // namespace quorvane
