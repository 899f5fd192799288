/*
 * Compiles contract schemas with jsoncons and checks values against them. A schema is first
 * treated as a plain value and checked by a validator built for its draft's meta-schema; once it
 * passes, a validator is built from the schema itself and held behind the returned handle. Both
 * kinds of check run through one helper, which resets the shared reference budget and turns
 * library exceptions into error results.
 */
#include "tools/contracts/schema_engine.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <jsoncons/json.hpp>
#include <jsoncons_ext/jsonschema/jsonschema.hpp>

#include "util/json.h"

namespace quorvane {

namespace jsonschema = jsoncons::jsonschema;

// Defined here so that the jsoncons types stay out of the header. It is const once compiled, and
// copies of a CompiledSchema share it.
struct CompiledSchema::Engine {
  jsonschema::json_schema<jsoncons::json> schema;
};

namespace {

constexpr std::string_view kUnsupported = "Unsupported schema version";
constexpr std::string_view kReferenceLimit = "Schema references exceed the validation limits.";

// Runs one validation with a fresh reference budget; every violation goes to the sink, and a stop at
// the budget is reported even when a combining keyword dropped the violation that announced it.
template <class Sink>
Result<void> run_validation(const jsonschema::json_schema<jsoncons::json>& schema, const jsoncons::json& value,
                            Sink&& sink) {
  // The budget lives outside the validator, so without this reset the references spent by an
  // earlier validation would count against this one.
  jsonschema::ref_budget::current() = {};
  try {
    schema.validate(value, [&](const jsonschema::validation_message& m) {
      sink(SchemaViolation{m.instance_location().string(), m.eval_path().string(), m.message()});
      // Going on after a violation is what lets the sink receive the whole list instead of the
      // first entry.
      return jsonschema::walk_result::advance;
    });
  } catch (const std::exception& e) {
    return fail("invalid_contract", e.what());
  }
  if (jsonschema::ref_budget::current().exceeded) sink(SchemaViolation{"", "", std::string(kReferenceLimit)});
  return {};
}

Result<jsoncons::json> to_engine_value(const Json& value) {
  try {
    // The two JSON libraries have separate value types, so the value crosses over as text:
    // serialised by one, parsed by the other.
    return jsoncons::json::parse(to_json_text(value));
  } catch (const std::exception& e) {
    return fail("invalid_contract", e.what());
  }
}

AppError build_error(const std::exception& e) {
  std::string_view text = e.what();
  // An unknown draft is recognised by the start of the library's message alone, so kUnsupported
  // must match that wording or the error falls to "invalid_contract".
  return AppError{text.starts_with(kUnsupported) ? "unsupported_contract" : "invalid_contract", std::string(text)};
}

Result<jsonschema::json_schema<jsoncons::json>> build(jsoncons::json schema) {
  try {
    return jsonschema::make_json_schema(std::move(schema));
  } catch (const std::exception& e) {
    return fail(build_error(e));
  }
}

// The address of the schema's draft: its `$schema` text, or 2020-12 when it has none.
Result<std::string> draft_address(const Json& schema) {
  // A schema that is not an object, such as a bare `true`, cannot name a draft and gets the
  // default too.
  if (!schema.is_object() || !schema.contains("$schema")) return jsonschema::schema_version::draft202012();
  const Json& declared = schema["$schema"];
  // Uses the same opening words as the library: a `$schema` of 7 is answered with "Unsupported
  // schema version 7".
  if (!declared.is_string()) return fail("unsupported_contract", std::string(kUnsupported) + " " + to_json_text(declared));
  return declared.get<std::string>();
}

}  // namespace

Result<CompiledSchema> compile_contract_schema(const Json& schema) {
  auto draft = draft_address(schema);
  if (!draft) return fail(draft.error());
  // A schema that merely refers to the draft's own address yields a validator for that draft's
  // meta-schema. Nothing of the caller's but the address is in it, so a failed build is reported
  // as an unsupported draft whatever code build_error chose.
  auto meta = build(jsoncons::json(jsoncons::json_object_arg, {{"$schema", *draft}, {"$ref", *draft}}));
  if (!meta) {
    return fail("unsupported_contract", meta.error().message);
  }
  auto value = to_engine_value(schema);
  if (!value) return fail(value.error());
  std::optional<std::string> first_violation;
  auto checked = run_validation(*meta, *value, [&](SchemaViolation v) {
    if (!first_violation) first_violation = std::move(v.message);
  });
  if (!checked) return fail(checked.error());
  if (first_violation) return fail("invalid_contract", *first_violation);
  // The value may be moved from only now, after the meta-schema check has finished reading it.
  auto built = build(std::move(*value));
  if (!built) return fail(built.error());
  return CompiledSchema(std::make_shared<const CompiledSchema::Engine>(CompiledSchema::Engine{std::move(*built)}));
}

Result<std::vector<SchemaViolation>> CompiledSchema::violations(const Json& value) const {
  auto instance = to_engine_value(value);
  if (!instance) return fail(instance.error());
  std::vector<SchemaViolation> found;
  auto checked = run_validation(engine_->schema, *instance, [&](SchemaViolation v) {
    // The limit notice can come twice, from the validator and again from run_validation's closing
    // check; one is kept.
    bool repeat = v.message == kReferenceLimit &&
                  std::ranges::any_of(found, [](const SchemaViolation& f) { return f.message == kReferenceLimit; });
    if (!repeat) found.push_back(std::move(v));
  });
  if (!checked) return fail(checked.error());
  return found;
}

}  // namespace quorvane
