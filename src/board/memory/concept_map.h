#pragma once
// The concept map of an economy: its workers, goals, shared work, relations and areas, and the
// economy signals of the idea board built on it.

#include <string_view>

#include "store/conn.h"

namespace quorvane {

// {agents, agents_more, goals, contributions, edges, areas, neglected_areas, legend} of the economy alone:
// the workers running, queued or wanting a turn and the newest, and how many more there are; the newest links
// between its records, those to areas being what `areas` counts. Only reads.
Result<Json> concept_map(Conn& c, std::string_view economy_id);
// {areas, neglected_areas}: the areas by how much work links to them, and those with none this week.
Result<Json> concept_areas(Conn& c, std::string_view economy_id);
// {open_requests, untested_ideas, goals_with_rewards, tools_failing_recently, neglected_areas, note}. Only reads.
Result<Json> economy_signals(Conn& c, std::string_view economy_id);

}  // namespace quorvane
