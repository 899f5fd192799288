/*
 * Refuses each call it is given with a not_configured error whose message names the tool. The
 * other arguments are not read and no decision is recorded, so callers get an error and never an
 * outcome.
 */
#include "decision/decide.h"

#include <fmt/format.h>

namespace quorvane {

Result<DecisionOutcome> decide_invocation(Store&, const std::string&, const std::string&,
                                          const std::optional<std::string>&, const std::string& tool, const Json&,
                                          const Json&, const SystemScope*) {
  return fail("not_configured",
              fmt::format("The decision route covers `{}`, but this build cannot decide calls yet, so the call was "
                          "not run. Change the coverage of the decision_route setting to run it ungated.",
                          tool));
}

}  // namespace quorvane
