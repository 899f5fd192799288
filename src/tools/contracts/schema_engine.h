#pragma once
// The JSON Schema validator behind tool contracts, kept to one translation unit because it compiles
// slowly. Outside documents are never fetched: a reference resolves only inside the schema and the
// drafts' built-in meta-schemas.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane {

// Name and version of the validator, as contract summaries report it.
inline constexpr std::string_view kSchemaEngine = "jsoncons 1.3.2";

struct SchemaViolation {
  std::string instance_path;  // JSON Pointer into the value, empty for the whole value
  std::string schema_path;    // JSON Pointer of the keyword that failed
  std::string message;
};

class CompiledSchema {
 public:
  // Every violation of the value, in the validator's order; empty when it conforms.
  Result<std::vector<SchemaViolation>> violations(const Json& value) const;

 private:
  struct Engine;
  explicit CompiledSchema(std::shared_ptr<const Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<const Engine> engine_;
  friend Result<CompiledSchema> compile_contract_schema(const Json& schema);
};

// The draft comes from `$schema` (2020-12 when absent) and the schema must pass its meta-schema.
// "unsupported_contract" for an unknown draft; "invalid_contract" for a schema that breaks its
// meta-schema, names an outside document or holds a pattern that does not compile.
Result<CompiledSchema> compile_contract_schema(const Json& schema);

}  // namespace quorvane
