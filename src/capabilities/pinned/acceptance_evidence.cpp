/*
 * Turns an owner's claim about one tool version into a stored event, after testing the parts of it
 * that can be tested. record_tool_evidence first answers a repeated request from the event log,
 * then loads the version and its receipt, hashes the evidence files, compares the checks and reads
 * the pinned manifest. Only then does it open a write transaction, where it looks for the request
 * id again and emits the event. A step that fails returns before that write, so a refused request
 * leaves its request id free.
 */
#include "capabilities/pinned/acceptance_evidence.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/pinned/pinned_manifest.h"
#include "capabilities/search/tool_versions.h"
#include "platform/checked_open.h"
#include "platform/paths.h"
#include "store/events.h"
#include "store/query.h"
#include "store/store.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/utf8.h"

namespace quorvane {
namespace {

constexpr std::string_view kEventKind = "capability.acceptance";
constexpr std::string_view kRequestConflict = "This evidence request_id already records different evidence";
constexpr std::string_view kIncomplete =
    "Acceptance needs a completed deterministic invocation and its durable real result; reads, cancelled or "
    "unknown work are not execution proof";
constexpr std::string_view kNotRegular = "Evidence must be a regular saved file with reproducible bytes";
constexpr std::string_view kRecordKind =
    "owner-recorded external checker evidence; Quorvane verified file hashes and receipt binding, not the "
    "checker's reasoning or independence";

constexpr std::string_view kDataColumns[] = {"data"};
constexpr std::string_view kResultColumns[] = {"result"};

// The earliest evidence event recorded under the request id, or null.
Result<Json> recorded_evidence(Conn& c, const std::string& request_id) {
  return query_json_first(c,
                          "SELECT seq, data FROM events WHERE kind=?1 AND json_extract(data,'$.request_id')=?2 "
                          "ORDER BY seq LIMIT 1",
                          {kEventKind, request_id}, kDataColumns);
}

// The repeated-delivery answer when the request id already holds this fingerprint; none when it holds
// nothing yet.
Result<std::optional<Json>> replay(Conn& c, const std::string& request_id, const std::string& request_sha256) {
  auto earlier = recorded_evidence(c, request_id);
  if (!earlier) return fail(earlier.error());
  if (earlier->is_null()) return std::optional<Json>{};
  const Json& data = (*earlier)["data"];
  // An event whose data has no request_sha256 also counts as a conflict, because an empty optional
  // never equals a string.
  if (member_text(data, "request_sha256") != request_sha256) return fail("request_conflict", std::string(kRequestConflict));
  // This answer has no recommended_tested_version; only the call that records the event returns
  // that member.
  return Json{{"duplicate_delivery", true}, {"event_seq", (*earlier)["seq"]}, {"record", data}};
}

// The left join keeps a receipt that has no row in tool_results, so check_receipt can refuse it as
// incomplete instead of it looking like an unknown receipt id.
Result<Json> read_receipt(Store& store, const std::string& receipt_id) {
  auto row = store.read_pooled([&](Conn& c) {
    return query_json_first(c,
                            "SELECT r.id, r.kind, r.version_id, r.contribution_id, r.status, r.args_sha256, "
                            "r.args_bytes, t.result FROM receipts r LEFT JOIN tool_results t ON t.receipt_id=r.id "
                            "WHERE r.id=?1",
                            {receipt_id}, kResultColumns);
  });
  if (!row) return fail(row.error());
  if (row->is_null()) return fail(not_found_error("receipt", receipt_id));
  // check_receipt indexes `result` on a const Json, where nlohmann requires the member to exist,
  // so a missing one is filled in as null.
  if (!row->contains("result")) (*row)["result"] = nullptr;
  return row;
}

// Identity is tested before completeness: a receipt of another tool or version is refused as
// invalid even when its run succeeded.
Result<void> check_receipt(const Json& receipt, const std::string& tool_id, const std::string& version_id) {
  if (member_text(receipt, "version_id") != version_id || member_text(receipt, "contribution_id") != tool_id)
    return fail(invalid_error("Evidence receipt must reference the exact tool/version"));
  auto status = member_text(receipt, "status");
  // A failure counts as finished, since expected_receipt_status may ask for one; another status,
  // or none at all, does not.
  bool finished = status == "success" || status == "failure";
  if (member_text(receipt, "kind") != "invoke" || receipt["result"].is_null() || !finished)
    return fail("evidence_incomplete", std::string(kIncomplete));
  return {};
}

// One evidence entry hashed now: {path, sha256, bytes} under the file's canonical path.
Result<Json> hash_evidence_file(const Json& entry) {
  // An entry is either a bare path string or an object with `path` and an optional `sha256`.
  std::optional<std::string> path = entry.is_string() ? entry.get<std::string>() : member_text(entry, "path");
  if (!path) return fail(invalid_error("evidence file needs path"));
  // A relative path would be taken from the daemon's folder, not the caller's.
  if (!path->starts_with('/')) return fail(invalid_error("evidence file path must be absolute"));
  // System calls stop at a NUL, so a path holding one would open a shorter name than the text
  // says.
  if (path->find('\0') != std::string::npos) return fail(error_from_io(EINVAL, *path));
  auto canonical = canonical_path(*path);
  if (!canonical) return fail(canonical.error());
  // Resolving a link can bring in bytes that the supplied text did not have, and this path is
  // about to be stored in a JSON record.
  if (!is_valid_utf8(*canonical)) return fail(invalid_error("evidence file path must be UTF-8 text"));
  // Opened where it resolved, through no link, and never onto the daemon's own state.
  auto file = open_checked_file("/", *canonical, PrivateState::load(), kNotRegular);
  if (!file) return fail(file.error());
  // Hash and size are both taken from this one descriptor, so replacing the file at the path in
  // between cannot mix two files in one entry.
  auto sha256 = sha256_fd(file->fd.get(), *canonical);
  if (!sha256) return fail(sha256.error());
  // The caller's hash is only compared; the recorded one is computed here, and an entry without a
  // hash is accepted as the file stands now.
  if (auto supplied = member_text(entry, "sha256"); supplied && *supplied != *sha256)
    return fail("evidence_changed", fmt::format("{} differs from supplied hash", *canonical));
  struct stat st{};
  if (::fstat(file->fd.get(), &st) != 0) return fail(error_from_io(errno, *canonical));
  return Json{{"path", *canonical}, {"sha256", *sha256}, {"bytes", static_cast<int64_t>(st.st_size)}};
}

}  // namespace

bool json_strictly_equal(const Json& a, const Json& b) {
  // Integers come before the type test because nlohmann stores them under two types, signed and
  // unsigned, and that test would call a signed 5 and an unsigned 5 different.
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const Json& u = a.is_number_unsigned() ? a : b;
      const Json& s = a.is_number_unsigned() ? b : a;
      // The sign is tested first: cast to uint64_t, -1 would become 18446744073709551615 and equal
      // that unsigned value.
      return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
    }
    return a == b;
  }
  // An integer 1 against a float 1.0 ends here, though nlohmann's own == would convert and call
  // them equal.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_strictly_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // The sizes are equal by now, so finding each key of `a` in `b` with an equal value leaves no
    // room for an extra key in `b`.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_strictly_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

Result<Json> record_tool_evidence(Store& store, const Json& params) {
  auto ids = required_run_ids(params);
  if (!ids) return fail(ids.error());
  // The fingerprint covers the whole of params, so changing even the note under a used request id
  // is a conflict.
  const std::string request_sha256 = sha256_hex(to_json_text(params));

  // Looked up before anything else is loaded, so a repeated delivery is answered even if an
  // evidence file has since changed or gone.
  auto earlier = store.read_pooled([&](Conn& c) { return replay(c, ids->request_id, request_sha256); });
  if (!earlier) return fail(earlier.error());
  if (*earlier) return std::move(**earlier);

  auto version = load_tool_version(store, ids->tool_id, ids->version_id);
  if (!version) return fail(version.error());

  const Json checks = member_or_null(params, "checks");
  if (!checks.is_array() || checks.empty())
    return fail(invalid_error("checks must contain actual and expected observations"));

  auto receipt_id = required_str(params, "receipt_id");
  if (!receipt_id) return fail(receipt_id.error());
  auto receipt = read_receipt(store, *receipt_id);
  if (!receipt) return fail(receipt.error());
  if (auto bound = check_receipt(*receipt, ids->tool_id, ids->version_id); !bound) return fail(bound.error());

  // Left out, the expected status is success, so evidence about a run that was meant to fail must
  // ask for failure to be accepted.
  const std::string expected_status = member_text(params, "expected_receipt_status").value_or("success");
  if (expected_status != "success" && expected_status != "failure")
    return fail(invalid_error("expected_receipt_status must be success or failure"));

  const Json entries = member_or_null(params, "evidence_files");
  if (!entries.is_array() || entries.empty())
    return fail(invalid_error("evidence_files must identify the checker/report files"));
  Json evidence_files = Json::array();
  for (const Json& entry : entries) {
    auto file = hash_evidence_file(entry);
    if (!file) return fail(file.error());
    evidence_files.push_back(std::move(*file));
  }

  // A mismatch does not refuse the request; it is recorded with checks_match false. The loop still
  // runs to the end, so a later check without a name or values is refused.
  bool checks_match = true;
  for (const Json& check : checks) {
    if (auto name = required_str(check, "name"); !name) return fail(name.error());
    if (!check.contains("actual") || !check.contains("expected"))
      return fail(invalid_error("Each check requires actual and expected values"));
    checks_match = checks_match && json_strictly_equal(check["actual"], check["expected"]);
  }
  // Only a JSON true counts; the string "true", the number 1 or a missing member gives false.
  const Json claimed = member_or_null(params, "independent");
  const bool independent = claimed.is_boolean() && claimed.get<bool>();
  // All three must hold: matching independent checks on a failure receipt still give false when
  // success was expected. The status has to be read here, before the receipt is moved into the
  // record.
  const bool accepted = independent && checks_match && member_text(*receipt, "status") == expected_status;

  // A folder changed since publication does not affect `accepted`; the change shows in the
  // recorded snapshot_identity.
  auto pinned = load_pinned_manifest(store, *version);
  if (!pinned) return fail(pinned.error());

  Json record = {
      {"request_id", ids->request_id},
      {"request_sha256", request_sha256},
      {"tool_id", ids->tool_id},
      {"version_id", ids->version_id},
      {"economy_id", (*version)["economy_id"]},
      {"receipt_id", *receipt_id},
      {"receipt", std::move(*receipt)},
      {"snapshot_identity", std::move(pinned->identity)},
      {"checks", checks},
      {"evidence_files", std::move(evidence_files)},
      {"independence", "owner asserted"},
      {"independent", independent},
      {"accepted", accepted},
      {"expected_receipt_status", expected_status},
      {"checks_match", checks_match},
      {"input_refs", member_or_null(params, "input_refs")},
      {"dependency_refs", member_or_null(params, "dependency_refs")},
      {"note", member_or_null(params, "note")},
      {"record_kind", kRecordKind},
  };
  const std::string economy_id = (*version)["economy_id"].get<std::string>();
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    // Two deliveries can both pass the first lookup, so the id is looked up again inside the write
    // transaction, where the later one finds the earlier one's event and answers with it.
    auto again = replay(c, ids->request_id, request_sha256);
    if (!again) return fail(again.error());
    if (*again) return std::move(**again);
    auto seq = emit_event(c, economy_id, kEventKind, std::nullopt, ids->tool_id, record);
    if (!seq) return fail(seq.error());
    // Speaks only for the evidence just recorded: null when it was not accepted, whatever earlier
    // evidence recommended.
    Json recommended = accepted ? Json(ids->version_id) : Json();
    return Json{{"event_seq", *seq}, {"record", record}, {"recommended_tested_version", std::move(recommended)}};
  });
}

}  // namespace quorvane
