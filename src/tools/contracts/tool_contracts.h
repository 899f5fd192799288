#pragma once
// Tool contracts: the schemas, dependency pins and declared fields of a tool manifest turned into
// checks and into the summary that describes a version.

#include <optional>
#include <string>
#include <string_view>

#include "tools/contracts/schema_engine.h"
#include "util/error.h"

namespace quorvane {

// The manifest members a contract declares, in the order summaries and manifests list them.
inline constexpr std::string_view kDeclaredContractFields[] = {
    "input_schema", "output_schema", "dependencies", "lockfiles", "examples", "limitations", "checks", "parent_versions"};

// {"status":"passed","schema_sha256":…}, or {"status":"unknown","reason":"No schema declared"} when the
// manifest declares no such schema. A violation fails with "invalid_tool_input" (member "input_schema")
// or "invalid_tool_output" (any other member), its message the compact {"failures":[…],"field":member}.
Result<Json> validate_contract_value(const Json& manifest, std::string_view member, const Json& value);

// The fixed description of a manifest's contract; never fails.
Json contract_summary(const Json& manifest);

// Evidence for every declared lockfile, then every dependency, of the version folder. A declared path
// must lie inside the folder and be reached through no link; problems land in the evidence.
Json check_dependency_pins(const Json& manifest, const std::string& version_folder);

Json validation_failure_object(const SchemaViolation& violation);

}  // namespace quorvane
