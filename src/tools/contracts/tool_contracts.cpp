/*
 * Turns a tool manifest's declarations into results a caller can store or show: values checked
 * against declared schemas, a summary of the contract, and evidence on declared dependency files.
 * A schema violation is an error, while a missing schema is a successful answer with status
 * "unknown". Dependency checks go the other way and put their problems into the evidence, so one
 * unreadable file does not stop the rest. A file passes through path resolution, a checked open
 * and hashing before its digest is compared with the pin.
 */
#include "tools/contracts/tool_contracts.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/checked_open.h"
#include "platform/paths.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane {

namespace {

constexpr std::string_view kInputTransport =
    "Complete JSON on stdin and in the private file named by QUORVANE_ARGS_FILE. Legacy QUORVANE_ARGS is "
    "retained when the OS accepts it; an exec E2BIG rejection removes only exact file-backed Quorvane JSON "
    "duplicates before the same command starts.";
constexpr std::string_view kContextTransport =
    "Job declared-file JSON is complete in QUORVANE_CONTEXT_FILES_FILE; legacy QUORVANE_CONTEXT_FILES is "
    "retained when the OS accepts it. Actual transport and any exec E2BIG removals are recorded per invocation.";
constexpr std::string_view kOutputTransport = "stdout parsed as JSON, otherwise a string";

// A member explicitly set to null counts as not declared, the same as a missing one.
bool declares(const Json& manifest, std::string_view member) {
  if (!manifest.is_object()) return false;
  auto it = manifest.find(member);
  return it != manifest.end() && !it->is_null();
}

std::string validation_text(const Json& manifest, std::string_view member) {
  return declares(manifest, member) ? "declared JSON Schema" : "unknown: no schema declared";
}

// A declared dependency's path: a lockfile given as text, or an element object's non-empty `path`.
std::optional<std::string> declared_path(std::string_view kind, const Json& element) {
  // Bare text is a path for lockfiles alone: "a.lock" under `lockfiles` is looked up, while the
  // same text under `dependencies` yields no path and stays "unknown: declaration only".
  if (kind == "lockfiles" && element.is_string()) return element.get<std::string>();
  if (element.is_object()) {
    auto path = member_text(element, "path");
    if (path && !path->empty()) return path;
  }
  return std::nullopt;
}

// An empty `sha256` is treated as no pin, so it can neither match nor mismatch.
std::optional<std::string> declared_pin(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto pin = member_text(element, "sha256");
  if (!pin || pin->empty()) return std::nullopt;
  return pin;
}

// The declared file, which must lie inside the version folder and be reached through no link; nothing
// outside the folder is looked at, so the evidence tells nothing of the host.
struct ObservedDependency {
  // Set once the file has been opened, even if hashing then fails; the reason for a failure is in
  // `sha256`.
  std::optional<std::string> resolved;
  Result<std::string> sha256;
};

ObservedDependency observe_dependency(const std::string& declared, const Result<std::string>& folder) {
  const AppError outside = invalid_error("Dependency reference must lie inside the version folder");
  if (!folder) return {std::nullopt, fail(folder.error())};
  // Normalising must come before the containment test. With folder /t/v1, a declared "../x"
  // becomes /t/x and is refused, whereas the unnormalised /t/v1/../x still begins with the
  // folder's path.
  std::string joined = lexical_normal(path_join(*folder, declared));
  if (!path_within(joined, *folder)) return {std::nullopt, fail(outside)};
  auto file = open_checked_file(*folder, joined, PrivateState::load(), "Dependency reference is not a regular saved file");
  if (!file) return {std::nullopt, fail(file.error())};
  // Hashing reads the descriptor that was just opened, not the path again, so the digest belongs
  // to the file that passed the checks.
  return {joined, sha256_fd(file->fd.get(), joined)};
}

Json dependency_evidence(std::string_view kind, const Json& element, const Result<std::string>& version_folder) {
  // This is the complete answer for an element without a usable path; the code below overwrites
  // the defaults as it learns more.
  Json evidence = {{"kind", kind},
                   {"declared", element},
                   {"observed_sha256", nullptr},
                   {"resolved_path", nullptr},
                   {"status", "unknown: declaration only"}};
  auto path = declared_path(kind, element);
  if (!path) return evidence;
  auto [resolved, observed] = observe_dependency(*path, version_folder);
  evidence["path"] = *path;
  if (resolved) evidence["resolved_path"] = *resolved;
  auto pin = declared_pin(element);
  if (observed) {
    evidence["observed_sha256"] = *observed;
    // The comparison is of exact text, so letter case counts. Without a pin, a file that could be
    // hashed is simply "observed".
    evidence["status"] = pin && *pin != *observed ? "mismatch" : "observed";
  } else {
    evidence["status"] = "unavailable";
    evidence["error"] = observed.error().message;
  }
  // Added only when a pin was declared. It is false for a mismatch and also for a file that could
  // not be read.
  if (pin) evidence["declared_pin_satisfied"] = evidence["status"] == "observed";
  return evidence;
}

}  // namespace

Json validation_failure_object(const SchemaViolation& violation) {
  return {{"instance_path", violation.instance_path},
          {"schema_path", violation.schema_path},
          {"message", violation.message}};
}

Result<Json> validate_contract_value(const Json& manifest, std::string_view member, const Json& value) {
  // This is a success, so a caller must read `status` to tell an unchecked value from one that
  // passed.
  if (!declares(manifest, member)) return Json{{"status", "unknown"}, {"reason", "No schema declared"}};
  const Json& schema = manifest[std::string(member)];
  // The schema is compiled afresh on each call, so a broken schema shows up here as its own error
  // before the value is looked at.
  auto compiled = compile_contract_schema(schema);
  if (!compiled) return fail(compiled.error());
  auto violations = compiled->violations(value);
  if (!violations) return fail(violations.error());
  if (!violations->empty()) {
    Json failures = Json::array();
    for (const auto& v : *violations) failures.push_back(validation_failure_object(v));
    // The error message is itself JSON text holding all the failures, so it can be parsed back by
    // whoever receives it.
    return fail(member == "input_schema" ? "invalid_tool_input" : "invalid_tool_output",
                to_json_text(Json{{"failures", std::move(failures)}, {"field", member}}));
  }
  // The digest covers the schema as serialised here, not the bytes of the manifest it was read
  // from.
  return Json{{"status", "passed"}, {"schema_sha256", sha256_hex(to_json_text(schema))}};
}

Json contract_summary(const Json& manifest) {
  Json summary = {{"schema_engine", kSchemaEngine},
                  {"remote_resolution", false},
                  {"input_transport", kInputTransport},
                  {"context_transport", kContextTransport},
                  {"output_transport", kOutputTransport}};
  for (std::string_view field : kDeclaredContractFields) {
    // `find` is called only on an object; for other manifests each declared field ends up null, as
    // a missing member does.
    auto it = manifest.is_object() ? manifest.find(field) : manifest.end();
    summary[std::string(field)] = manifest.is_object() && it != manifest.end() ? *it : Json(nullptr);
  }
  summary["input_validation"] = validation_text(manifest, "input_schema");
  summary["output_validation"] = validation_text(manifest, "output_schema");
  return summary;
}

Json check_dependency_pins(const Json& manifest, const std::string& version_folder) {
  Json evidence = Json::array();
  if (!manifest.is_object()) return evidence;
  // A folder that cannot be resolved does not end the check. The error travels down as a Result,
  // and each element with a path reports it as "unavailable".
  auto folder = canonical_path(version_folder);
  for (std::string_view kind : {"lockfiles", "dependencies"}) {
    auto it = manifest.find(kind);
    // A member that is absent or not an array adds no evidence and raises no error.
    if (it == manifest.end() || !it->is_array()) continue;
    for (const auto& element : *it) evidence.push_back(dependency_evidence(kind, element, folder));
  }
  return evidence;
}

}  // namespace quorvane
