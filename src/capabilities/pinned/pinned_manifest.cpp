/*
 * Reads a tool version's manifest from its folder and builds the identity that shows whether the
 * folder still matches its publication. load_pinned_manifest turns the version row into a checked
 * folder path, reads the manifest, hashes the folder tree and then parses. Parsing and
 * manifest_sha256 use the same bytes in memory, so they describe the same content even if the file
 * changes meanwhile. pinned_dependency_evidence works on the manifest and folder path that this
 * yields.
 */
#include "capabilities/pinned/pinned_manifest.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/search/tool_versions.h"
#include "economy/records/economy.h"
#include "platform/checked_open.h"
#include "platform/paths.h"
#include "process/native_paths.h"
#include "process/path_checks.h"
#include "store/store.h"
#include "tools/contracts/tool_contracts.h"
#include "tools/versions/publication_source.h"
#include "tools/versions/snapshot_tree.h"
#include "tools/versions/version_folders.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane {
namespace {

Result<bool> read_full_machine_access(Store& store) {
  return store.read_pooled([](Conn& c) -> Result<bool> { return full_machine_access(c); });
}

// "{path}: {reason}", where the reason drops the path that the file error already names.
AppError manifest_unavailable(const std::string& path, const AppError& error) {
  std::string_view reason = error.message;
  // With the path "/a/m.json" and the message "/a/m.json: not found", the 9 bytes of the path and
  // the 2 of ": " go, leaving "not found"; otherwise the path would appear twice.
  if (reason.starts_with(path + ": ")) reason.remove_prefix(path.size() + 2);
  return {"tool_snapshot_unavailable", fmt::format("{}: {}", path, reason)};
}

// Without a recorded hash there is nothing to compare, so the answer is unknown rather than
// changed. manifest_not_json compares against the "changed since publication" text, so the two
// must be edited together.
std::string integrity_of(const Json& recorded, const std::string& computed) {
  if (!recorded.is_string()) return "unknown: legacy publication did not record snapshot identity";
  return recorded.get_ref<const std::string&>() == computed ? "matches publication" : "changed since publication";
}

// "<manifest> (<tool> v<n>) is not valid JSON (line <l>): <reason>", saying when the folder changed since
// it was published.
AppError manifest_not_json(const std::string& path, const Json& row, const std::string& integrity,
                           const JsonTextFault& fault) {
  std::string version = row.contains("version") ? row["version"].dump() : "?";
  std::string message = fmt::format("{} ({} v{}) is not valid JSON (line {}): {}", path,
                                    member_text(row, "name").value_or(member_text(row, "tool_id").value_or("tool")),
                                    version, fault.line, fault.reason);
  if (integrity == "changed since publication") message += "; the published version was changed on disk";
  return {"invalid_tool_manifest", std::move(message)};
}

}  // namespace

Result<PinnedManifest> load_pinned_manifest(Store& store, const Json& row) {
  auto economy_id = required_str(row, "economy_id");
  if (!economy_id) return fail(economy_id.error());
  auto content_ref = required_str(row, "content_ref");
  if (!content_ref) return fail(content_ref.error());
  const std::string economy_folder = economy_dir(*economy_id);
  auto source_path = check_economy_folder(economy_folder + "/" + *content_ref);
  if (!source_path) return fail(source_path.error());
  const std::string manifest_path = *source_path + "/" + std::string(kManifestName);

  auto full_machine = read_full_machine_access(store);
  if (!full_machine) return fail(full_machine.error());
  if (!*full_machine) {
    if (auto outside = ensure_outside_private_state(manifest_path, economy_folder); !outside)
      return fail(outside.error());
  }

  // Agents can change a version folder: its manifest is read where it resolves, through no further
  // link, and never from the daemon's own state, whatever the machine access.
  auto canonical = canonical_path(manifest_path);
  if (!canonical) return fail(manifest_unavailable(manifest_path, canonical.error()));
  auto file = open_checked_file("/", *canonical, PrivateState::load());
  if (!file) {
    // A forbidden open keeps its own error code, so a refusal is not mistaken for a snapshot that
    // is missing or unreadable.
    if (file.error().code == "forbidden") return fail(file.error());
    return fail(manifest_unavailable(manifest_path, file.error()));
  }
  auto bytes = read_fd(file->fd.get(), manifest_path, kMaxPinnedManifestBytes);
  if (!bytes) return fail(manifest_unavailable(manifest_path, bytes.error()));
  // Exactly 4194304 bytes still pass; a longer result is refused here, before it can reach the
  // parser.
  if (bytes->size() > kMaxPinnedManifestBytes)
    return fail("tool_snapshot_unavailable",
                fmt::format("{}: manifest exceeds {} bytes", manifest_path, kMaxPinnedManifestBytes));
  // The folder is hashed before its manifest is parsed, so that a manifest that no longer parses is
  // told apart from one published that way.
  auto tree = hash_snapshot_tree(*source_path);
  if (!tree) return fail(tree.error());
  // A row without this member gives null, which integrity_of reports as unknown.
  const Json recorded = row.value("recorded_snapshot_tree_sha256", Json());
  const std::string integrity = integrity_of(recorded, tree->sha256);

  JsonTextFault fault;
  auto manifest = parse_json(*bytes, fault);
  if (!manifest) return fail(manifest_not_json(manifest_path, row, integrity, fault));
  // Text such as [] or 42 parses but is refused here, which keeps the promise that PinnedManifest
  // holds an object and lets callers look up members directly.
  if (!manifest->is_object()) return fail(invalid_error("quorvane.tool.json must contain an object"));

  // raw_content_sha256 and the recorded tree hash come from the row, while the tree and manifest
  // hashes are computed from disk in this call. Only the two tree hashes decide `integrity`.
  Json identity = {
      {"raw_content_sha256", row.value("content_hash", Json())},
      {"snapshot_tree_sha256", tree->sha256},
      {"manifest_sha256", sha256_hex(*bytes)},
      {"content_ref", *content_ref},
      {"source_path", *source_path},
      {"external_references", std::move(tree->external_references)},
      {"recorded_snapshot_tree_sha256", recorded},
      {"integrity", integrity},
  };
  // The identity already holds its own copy of source_path, so this move has to stay after the
  // identity is built.
  return PinnedManifest{std::move(*source_path), std::move(*manifest), std::move(identity)};
}

Result<Json> pinned_dependency_evidence(Store& store, const Json& manifest, const std::string& source_path,
                                        const std::string& economy_id) {
  return check_dependency_pins(manifest, source_path);
}

}  // namespace quorvane
