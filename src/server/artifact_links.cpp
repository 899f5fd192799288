/*
 * Signs links to a job's recorded files and serves those files. A link carries its own job, index,
 * result digest and expiry, so nothing is stored for it; serving recomputes the signature from the
 * same fields and reads the job's result again. The file is then checked by path, type and size
 * and copied to a scratch file while it is hashed, and the reply is sent from that copy. Both
 * halves must use the same digest and signature functions, or no link would verify.
 */
#include "server/artifact_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/checked_open.h"
#include "platform/paths.h"
#include "server/data_files.h"
#include "server/replies.h"
#include "store/query.h"
#include "store/store.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {

namespace {

// First element of the signed message, which keeps a link's signature apart from other uses of the
// same key. Changing it ends every link still open.
constexpr std::string_view kLinkLabel = "quorvane-artifact-link-1";
constexpr std::string_view kMismatch =
    "The artifact no longer matches its recorded path, size or SHA-256; no file was served";
constexpr std::string_view kNotRegular = "The artifact is no longer a regular file; no file was served";
constexpr std::string_view kPrivate =
    "Quorvane private service files cannot be served as artifacts; no file was served";
// 262144 bytes, the most that one read takes while copying or sending.
constexpr size_t kCopyChunk = size_t{256} << 10;

AppError changed(std::string_view message) { return AppError{"artifact_changed", std::string(message)}; }

AppError missing_field(std::string_view name) {
  return invalid_error(fmt::format("missing required field `{}`", name));
}

// Encodes letters and digits too, so no list of allowed characters is needed: `a-1` becomes
// `%61%2D%31`, three characters for each byte.
std::string percent_encode_every_byte(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) out += fmt::format("%{:02X}", c);
  return out;
}

// What the job recorded about a file, not what is on disk; the serving path compares the two.
struct RecordedFile {
  std::string path;
  std::string sha256;
  uint64_t size = 0;
};

Result<RecordedFile> recorded_file(const Json& artifact) {
  auto path = member_text(artifact, "path");
  if (!path || path->empty()) return fail(missing_field("path"));
  auto sha = member_text(artifact, "sha256");
  if (!sha) return fail(missing_field("sha256"));
  // An absent size becomes null and fails the test below, as do a negative number and a fraction.
  // Zero is a valid size.
  auto it = artifact.find("size");
  const Json size = it == artifact.end() ? Json() : *it;
  if (!size.is_number_unsigned() && !(size.is_number_integer() && size.get<int64_t>() >= 0))
    return fail(invalid_error("Artifact size is unknown"));
  return RecordedFile{*path, *sha, size.get<uint64_t>()};
}

// An unlinked file only this process can reach, in the data folder's private run folder.
Result<UniqueFd> private_scratch_file() {
  const std::string dir = private_run_dir();
  // Opened for reading as well as writing, because the same descriptor is later rewound and sent
  // from.
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // Where an unnamed file cannot be made, a named one is created and unlinked at once, so its
  // storage goes when the descriptor closes.
  std::string name = dir + "/artifact-XXXXXX";
  fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return fail(error_from_io(errno, dir));
  ::unlink(name.c_str());
  ::fchmod(fd.get(), 0600);
  return fd;
}

// Copies the opened file into a private scratch file while hashing it, so that the bytes sent are the bytes
// checked without holding them in memory. A file longer or shorter than `size`, or with other bytes, is refused.
Result<UniqueFd> verified_copy(int source, const RecordedFile& recorded) {
  auto copy = private_scratch_file();
  if (!copy) return fail(copy.error());
  Sha256 hasher;
  std::string buf(kCopyChunk, '\0');
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(source, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_from_io(errno, recorded.path));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Tested before the write, so the copy never grows past the recorded size even if the source
    // keeps growing. With a size of 300000, reads of 262144 and 37856 bytes pass, and one more
    // byte is refused.
    if (total > recorded.size) return fail(changed(kMismatch));
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    hasher.update(piece);
    if (!write_all(copy->get(), piece)) return fail(error_from_io(errno, "artifact copy"));
  }
  // A source that ended early is caught here. The digests are compared as text, so the recorded
  // one must match in letter case too.
  if (total != recorded.size || hasher.finish_hex() != recorded.sha256) return fail(changed(kMismatch));
  // The writes left the offset at the end; without the rewind, send_copy would read nothing.
  if (::lseek(copy->get(), 0, SEEK_SET) != 0) return fail(error_from_io(errno, "artifact copy"));
  return std::move(*copy);
}

// The checks from the recorded path to a verified copy of its bytes.
Result<UniqueFd> open_recorded_file(const RecordedFile& recorded) {
  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  // Tested on the path as recorded, and again below on the resolved path, since a link elsewhere
  // can lead into private state.
  if (is_private_state_path(recorded.path, *data)) return fail(AppError{"forbidden", std::string(kPrivate)});
  auto canonical = canonical_path(recorded.path);
  if (!canonical) return fail(canonical.error());
  // The recorded path must already be its own resolved form. If a folder on the way has since
  // become a link, the two differ and the file is refused.
  if (!path_equal(*canonical, recorded.path)) return fail(changed(kMismatch));
  if (is_private_state_path(*canonical, *data)) return fail(AppError{"forbidden", std::string(kPrivate)});
  struct stat st {};
  // Looks at the type before opening, so a pipe or device found here is refused without being
  // opened.
  if (::lstat(canonical->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(changed(kNotRegular));
  // Opened once where it resolved, through no link, never onto the daemon's own state (a descriptor of
  // the database closed here would drop the store's locks).
  auto handle = open_checked("/", *canonical, PrivateState::load());
  // Only a refusal for private state keeps its own message; every other failure to open is
  // reported as a mismatch.
  if (!handle) {
    if (handle.error().code == "forbidden") return fail(AppError{"forbidden", std::string(kPrivate)});
    return fail(changed(kMismatch));
  }
  // The path may have come to name something else since lstat, so type and size are taken from the
  // opened handle. A wrong size is refused here without hashing the file.
  if (!S_ISREG(handle->st.st_mode)) return fail(changed(kNotRegular));
  if (static_cast<uint64_t>(handle->st.st_size) != recorded.size) return fail(changed(kMismatch));
  auto fd = reopen_for_reading(*handle, recorded.path);
  if (!fd) return fail(fd.error());
  return verified_copy(fd->get(), recorded);
}

// Expects a descriptor at offset zero that holds exactly the recorded number of bytes, as
// verified_copy returns it. Once the head is out no error reply can follow, so a later failure
// just ends the sending.
void send_copy(HttpResponder& out, int fd, const RecordedFile& recorded) {
  HttpResponse head{200,
                    {{"Content-Type", std::string(content_type_for_path(recorded.path))},
                     {"Content-Security-Policy", std::string(kServedFilePolicy)},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Cache-Control", "no-store"},
                     {"Referrer-Policy", "no-referrer"}},
                    {}};
  if (!out.respond_head(head, recorded.size)) return;
  std::string buf(kCopyChunk, '\0');
  for (uint64_t sent = 0; sent < recorded.size;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the connection ends short of its announced length
    if (!out.write_raw(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    sent += static_cast<uint64_t>(n);
  }
}

// With a link, expiry and signature are settled before the store is read, so a refused link learns
// nothing about which jobs exist. Without one, no result digest is compared, and the file is taken
// from the result as it stands now.
Result<RecordedFile> checked_target_file(Store& store, const HttpRequest& request, const std::string& token,
                                         bool with_capability) {
  auto target = parse_artifact_target(request.target);
  if (!target) return fail(target.error());
  std::string manifest;
  if (with_capability) {
    manifest = parse_query_string(request.target, "manifest").value_or("");
    // A missing or unreadable expiry counts as 0 and so has already passed. A link is also refused
    // at the very millisecond it expires.
    const int64_t expires = parse_i64_text(parse_query_string(request.target, "expires").value_or("")).value_or(0);
    const AppError refused{"unauthorized", "Artifact link is invalid or expired; reopen the job result"};
    if (expires <= now_ms()) return fail(refused);
    const std::string presented = parse_query_string(request.target, "capability").value_or("");
    // The signature is recomputed over the expiry and digest from the URL, so changing either one
    // there changes the expected value. The constant-time comparison does not show how much of a
    // guess was right.
    if (!constant_time_equal(presented, artifact_capability(token, target->job_id, target->index, manifest, expires)))
      return fail(refused);
  }
  auto result = load_job_result(store, target->job_id);
  if (!result) return fail(result.error());
  // A valid link still stops working once the job's result differs from the one it was signed for.
  if (with_capability && result_manifest_sha256(*result) != manifest)
    return fail(changed("The recorded job result changed; reopen the job result"));
  auto artifact = find_result_artifact(*result, target->index);
  if (!artifact) return fail(artifact.error());
  return recorded_file(*artifact);
}

}  // namespace

Result<ArtifactTarget> parse_artifact_target(std::string_view target) {
  auto job_id = parse_query_string(target, "job_id");
  if (!job_id || job_id->empty()) return fail(invalid_error("job_id is required"));
  auto index = parse_u64_text(parse_query_string(target, "index").value_or(""));
  if (!index) return fail(invalid_error("An artifact index is required"));
  return ArtifactTarget{std::move(*job_id), *index};
}

Result<Json> load_job_result(Store& store, const std::string& job_id) {
  auto row = store.read_pooled(
      [&](Conn& c) { return query_json_first(c, "SELECT result FROM jobs WHERE id=?1", {job_id}); });
  if (!row) return fail(row.error());
  // Without a matching row the answer is not an object; a job that has no result yet passes this
  // test.
  if (!row->is_object()) return fail(AppError{"not_found", fmt::format("job {} does not exist", job_id)});
  auto it = row->find("result");
  return it == row->end() ? Json(nullptr) : *it;
}

Result<Json> find_result_artifact(const Json& result, uint64_t index) {
  const Json* artifacts = nullptr;
  if (result.is_object()) {
    auto observed = result.find("observed");
    if (observed != result.end() && observed->is_object()) {
      auto list = observed->find("artifacts");
      if (list != observed->end() && list->is_array()) artifacts = &*list;
    }
  }
  // A result lacking `observed` or its list leaves the pointer null, which is tested first and
  // answered like an index past the end. With two artifacts, index 2 is refused.
  if (!artifacts || index >= artifacts->size())
    return fail(AppError{"not_found", fmt::format("job artifact {} does not exist", index)});
  const Json& artifact = (*artifacts)[index];
  if (!artifact.is_object() || member_text(artifact, "status") != "file")
    return fail(invalid_error("This artifact is not a recorded file"));
  // Parsed only to refuse a record with unusable fields; the caller gets the whole record, not the
  // parsed part.
  auto checked = recorded_file(artifact);
  if (!checked) return fail(checked.error());
  return artifact;
}

// Depends on the exact text that to_json_text writes: a change in its format changes the digests
// and ends the links already signed.
std::string result_manifest_sha256(const Json& result) { return sha256_hex(to_json_text(result)); }

std::string artifact_capability(std::string_view token, std::string_view job_id, uint64_t index,
                                std::string_view manifest, int64_t expires_ms) {
  // The array keeps the fields apart. Joined as plain text, job `a1` with index 2 and job `a` with
  // index 12 would both read `a12` and could share a signature.
  const std::string message = to_json_text(Json::array({kLinkLabel, job_id, index, manifest, expires_ms}));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ::HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Result<Json> make_artifact_link(Store& store, const HttpRequest& request, const std::string& token, int64_t now) {
  auto target = parse_artifact_target(request.target);
  if (!target) return fail(target.error());
  auto result = load_job_result(store, target->job_id);
  if (!result) return fail(result.error());
  auto body = parse_json(request.body);
  if (!body) return fail(body.error());
  const std::string manifest = result_manifest_sha256(*result);
  // The caller must send the digest of the result it has seen, so that a link is not made for a
  // result that changed in the meantime.
  auto seen = body->is_object() ? member_text(*body, "manifest_sha256") : std::nullopt;
  if (!seen || seen->empty()) return fail(missing_field("manifest_sha256"));
  if (*seen != manifest)
    return fail(changed("The recorded job result changed; refresh the job before opening artifacts"));
  auto artifact = find_result_artifact(*result, target->index);
  if (!artifact) return fail(artifact.error());
  // Ten minutes after `now`: 1000000 gives 1600000. The same value is signed and put in the URL,
  // as verification needs.
  const int64_t expires = now + kArtifactLinkLifetimeMs;
  const std::string capability = artifact_capability(token, target->job_id, target->index, manifest, expires);
  // The URL has no host. Only the job id is encoded, as the other values are decimal or hex
  // digits.
  return Json{{"artifact", *artifact},
              {"expires_at", expires},
              {"index", target->index},
              {"job_id", target->job_id},
              {"manifest_sha256", manifest},
              {"url", fmt::format("/job-artifact?job_id={}&index={}&manifest={}&expires={}&capability={}",
                                  percent_encode_every_byte(target->job_id), target->index, manifest, expires,
                                  capability)}};
}

void serve_job_artifact(Store& store, const HttpRequest& request, HttpResponder& out, const std::string& token,
                        bool with_capability) {
  auto recorded = checked_target_file(store, request, token, with_capability);
  if (!recorded) {
    out.respond(artifact_error_reply(recorded.error()));
    return;
  }
  // Finishes the whole copy and its check before the first byte of a reply, so a mismatch can
  // still be answered as an error.
  auto copy = open_recorded_file(*recorded);
  if (!copy) {
    out.respond(artifact_error_reply(copy.error()));
    return;
  }
  send_copy(out, copy->get(), *recorded);
}

}  // namespace quorvane
