#pragma once
// The economy status view: one economy at a glance from an `economy.get` result.

#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

// Whether the outcome says the name already (a name made from the outcome's first words is its start):
// then the outcome is shown alone.
bool outcome_says_name(std::string_view name, std::string_view outcome);

// The whole view as text; missing members print empty (credits as "0"), it never fails.
std::string format_status_view(const Json& result);
void print_status_view(const Json& result);
// Pretty JSON with the json flag, else the view.
void print_status_result(const Json& result, bool json);

}  // namespace quorvane
