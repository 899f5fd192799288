/*
 * Wraps a daemon call in a file that survives a crash, so that a submission with an unknown
 * outcome can be looked up by its request id. daemon_call_recorded fixes the id, writes a pending
 * record to disk, makes the call and then rewrites the record with the outcome. The order matters:
 * if the pending record cannot be stored, the call is not made.
 */
#include "cli/client/host_requests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "cli/client/rpc.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

namespace {

Result<void> write_record(int fd, const std::string& path, const Json& record) {
  std::string text = to_pretty_json(record);
  std::string_view bytes = text;
  // write may take only part of the text, so the loop continues with the rest; a write of zero
  // bytes is reported as EIO instead of looping for ever.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(error_from_io(n < 0 ? errno : EIO, path));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(error_from_io(errno, path));
  return {};
}

// Creates the attempt's file (never an existing one) and forces the pending record to disk.
Result<void> write_new_record(const std::string& path, const Json& record) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(error_from_io(errno, path));
  UniqueFd guard(fd);
  // The mode given to open is reduced by the umask, while fchmod sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail(error_from_io(errno, path));
  if (auto w = write_record(fd, path, record); !w) return w;
  // The descriptor is released from the guard first so that it is not closed twice, and closing by
  // hand lets a late write error be reported.
  if (::close(guard.release()) != 0) return fail(error_from_io(errno, path));
  return {};
}

// Best effort: the call has already ended, so a failure here does not change what the caller gets.
void rewrite_record(const std::string& path, const Json& record) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  UniqueFd guard(fd);
  (void)write_record(fd, path, record);
}

}  // namespace

// Writes a new id into the caller's params, so the record and the call carry the same one. A
// request_id that is empty or not a string is replaced.
Result<std::string> ensure_request_id(Json& params, std::string_view prefix) {
  auto it = params.find("request_id");
  if (it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  auto id = new_id(prefix);
  if (!id) return fail(id.error());
  params["request_id"] = *id;
  return id;
}

Result<Json> daemon_call_recorded(const DaemonConnection& connection, std::string_view method, Json params,
                                  std::string_view advice) {
  if (connection.agent) return daemon_call(connection, method, params);
  if (!params.is_object()) return fail(invalid_error("submission parameters must be an object"));

  auto ensured = ensure_request_id(params, "request");
  if (!ensured) return fail(ensured.error());
  const std::string& request_id = *ensured;

  std::string folder = data_dir() + "/host-requests";
  if (auto made = create_private_dir(folder); !made) return fail(made.error());
  auto attempt = new_id("attempt");
  if (!attempt) return fail(attempt.error());
  std::string key = fmt::format("{}:{}", method, request_id);
  std::error_code ec;
  // Attempts with the same method and request id share the hash part of the name, and the attempt
  // id keeps their files apart.
  std::string path = folder + "/" + sha256_hex(key) + "-" + *attempt + ".json";
  if (auto absolute = std::filesystem::absolute(path, ec); !ec) path = absolute.string();

  Json record = {{"created_at", now_ms()},         {"meaning", kHostRequestMeaning}, {"method", method},
                 {"params", params},               {"request_id", request_id},       {"state", "submission_pending"}};
  if (auto written = write_new_record(path, record); !written) return fail(written.error());

  auto outcome = daemon_call(connection, method, params);
  record["ended_at"] = now_ms();
  if (outcome) {
    record["state"] = "reply_received";
    record["reply"] = *outcome;
  } else {
    // Used for every failed call, since an error such as a read timeout does not show whether the
    // daemon did the work.
    record["state"] = "reconcile_required";
    record["error"] = error_json(outcome.error());
  }
  rewrite_record(path, record);

  if (!outcome) {
    return fail(outcome.error().code,
                fmt::format("{}; request_id={}; retained submission={}. {}", outcome.error().message, request_id,
                            path, advice));
  }
  // A reply that is not an object has no place for the two extra members and is returned
  // unchanged.
  if (outcome->is_object()) {
    (*outcome)["request_id"] = request_id;
    (*outcome)["submission_record"] = path;
  }
  return outcome;
}

}  // namespace quorvane
