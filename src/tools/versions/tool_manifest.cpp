/*
 * Turns publish arguments and a source folder's manifest into the fields of a publication and the
 * manifest stored with it. Fields are resolved with the arguments ahead of the source. The stored
 * manifest starts as a copy of the source, takes the declared contract fields from the arguments,
 * and has its schemas compiled. complete_stored_manifest then writes the resolved fields over that
 * object, so it has to run after composing and before write_manifest.
 */
#include "tools/versions/tool_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/contracts/schema_engine.h"
#include "tools/contracts/tool_contracts.h"
#include "tools/versions/version_folders.h"
#include "util/files.h"
#include "util/json.h"
#include "util/params.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

constexpr std::string_view kStatuses[] = {"draft", "untested", "working", "broken", "deprecated"};

// Returns a reference to the argument itself or to a shared empty object, so the argument must
// outlive the use of the result.
const Json& object_or_empty(const Json& value) {
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

// Empty text counts as absent, so an empty argument does not hide the source manifest's value.
std::optional<std::string> non_empty_text(const Json& object, std::string_view key) {
  auto text = member_text(object, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// A missing or null schema passes. The compiled schema is dropped, since only whether it compiles
// matters here.
Result<void> compile_if_declared(const Json& manifest, std::string_view member) {
  auto it = manifest.find(member);
  if (it == manifest.end() || it->is_null()) return {};
  auto compiled = compile_contract_schema(*it);
  if (!compiled) return fail(compiled.error());
  return {};
}

}  // namespace

std::optional<std::string> arg_or_manifest_text(const Json& args, const Json& source, std::string_view key) {
  if (auto text = non_empty_text(args, key)) return text;
  return non_empty_text(source, key);
}

std::string default_kind(const std::optional<std::string>& command) { return command ? "tool" : "artifact"; }

std::string default_status(const std::optional<std::string>& command) { return command ? "untested" : "draft"; }

std::optional<Json> parse_json_or_none(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Result<Json> read_source_manifest(int fd, const std::string& shown) {
  // Agents write this file: read no more than the bound allows, whatever its size says.
  auto bytes = read_fd(fd, shown, kMaxSourceManifestBytes);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kMaxSourceManifestBytes)
    return fail(invalid_error(fmt::format("{} is larger than {} bytes", kManifestName, kMaxSourceManifestBytes)));
  auto parsed = parse_json_or_none(*bytes);
  // Bytes that do not parse count as an empty manifest, so the arguments alone can still supply
  // the fields. Valid JSON of another type, such as an array, is passed on as it is.
  return parsed ? std::move(*parsed) : Json::object();
}

Result<ManifestFields> resolve_manifest_fields(const Json& args, const Json& source) {
  ManifestFields f;
  auto name = arg_or_manifest_text(args, source, "name");
  if (!name) return fail(invalid_error("a tool needs a `name` (argument or quorvane.tool.json)"));
  f.name = std::move(*name);
  f.description = arg_or_manifest_text(args, source, "description").value_or("");
  f.usage = arg_or_manifest_text(args, source, "usage").value_or("");
  f.command = arg_or_manifest_text(args, source, "command");
  // `command` must be resolved before this, because both defaults depend on it: with a command
  // they are "tool" and "untested", without one "artifact" and "draft".
  f.kind = arg_or_manifest_text(args, source, "kind").value_or(default_kind(f.command));
  f.status = arg_or_manifest_text(args, source, "status").value_or(default_status(f.command));
  // An unknown status such as "beta" becomes "draft" even when there is a command, whereas leaving
  // the status out would have given "untested".
  if (std::ranges::find(kStatuses, f.status) == std::end(kStatuses)) f.status = "draft";
  f.categories = param_string_list(args, "categories");
  // The lists are not merged: the source's categories count only when the arguments yield none.
  if (f.categories.empty()) f.categories = param_string_list(source, "categories");
  f.lineage = param_string_list(args, "parents");
  // Here presence decides, not content: an empty `parent_versions` in the arguments still
  // overrides the source's list. `parents` is read from the arguments only. Parents [a] with
  // parent versions [b, a] give the lineage [a, b, a].
  bool args_name_parents = args.is_object() && args.contains("parent_versions");
  auto parent_versions = param_string_list(args_name_parents ? args : source, "parent_versions");
  f.lineage.insert(f.lineage.end(), parent_versions.begin(), parent_versions.end());
  return f;
}

Result<Json> compose_stored_manifest(const Json& args, const Json& source) {
  Json manifest = object_or_empty(source);
  const Json& given = object_or_empty(args);
  for (std::string_view field : kDeclaredContractFields) {
    auto it = given.find(field);
    // A field given as null also replaces the source's value, and a null schema passes the checks
    // below.
    if (it != given.end()) manifest[std::string(field)] = *it;
  }
  // Checked after the overlay, so a source schema that an argument replaced is never compiled.
  if (auto ok = compile_if_declared(manifest, "input_schema"); !ok) return fail(ok.error());
  if (auto ok = compile_if_declared(manifest, "output_schema"); !ok) return fail(ok.error());
  return manifest;
}

void complete_stored_manifest(Json& manifest, const ManifestFields& fields,
                              const std::optional<std::string>& stored_file_name, const Json& external_references) {
  manifest["name"] = fields.name;
  manifest["description"] = fields.description;
  manifest["usage"] = fields.usage;
  manifest["categories"] = fields.categories;
  manifest["status"] = fields.status;
  // With no resolved command, whatever the source manifest holds under this key stays.
  if (fields.command) manifest["command"] = *fields.command;
  if (stored_file_name) {
    // JSON text has to be UTF-8. For any other name only a readable form is stored, and
    // `artifact_file` is erased so that a value carried over from the source cannot pass for the
    // real name.
    if (is_valid_utf8(*stored_file_name)) {
      manifest["artifact_file"] = *stored_file_name;
    } else {
      manifest.erase("artifact_file");
      manifest["artifact_file_display"] = utf8_lossy(*stored_file_name);
    }
  }
  manifest["external_references"] = external_references;
}

Result<void> write_manifest(const std::string& folder, const Json& manifest) {
  std::string path = folder + "/" + std::string(kManifestName);
  struct stat st{};
  // lstat sees a link itself, even a dangling one. Unlinking rather than truncating also leaves
  // the bytes alone for any other hard link to the old file.
  if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) < 0) return fail(error_from_io(errno, path));
  // O_EXCL makes the open fail if something takes the name again after the unlink, instead of
  // writing into it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(error_from_io(errno, path));
  if (!write_all(fd.get(), to_pretty_json(manifest))) return fail(error_from_io(errno, path));
  return {};
}

}  // namespace quorvane
