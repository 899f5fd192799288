/*
 * Puts a program's input, and its context-files list when it has one, into private files and
 * points environment variables at them. write_input_files makes the folder, opens it, then works
 * through the open descriptors, and the ToolInputFiles it returns owns the removal.
 * cleanup_input_files undoes the work, called either directly or by the destructor or a move
 * assignment while removal_pending is set. The legacy candidates it gathers are variables whose
 * content the files also hold.
 */
#include "process/input_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

// Moving a bool copies it, so the source's flag is cleared in the body; otherwise both objects
// would claim the removal of one folder.
ToolInputFiles::ToolInputFiles(ToolInputFiles&& o) noexcept
    : folder(std::move(o.folder)),
      args_file(std::move(o.args_file)),
      legacy_candidates(std::move(o.legacy_candidates)),
      context_files(std::move(o.context_files)),
      removal_pending(o.removal_pending),
      run_fd(std::move(o.run_fd)),
      folder_fd(std::move(o.folder_fd)) {
  o.removal_pending = false;
}

ToolInputFiles& ToolInputFiles::operator=(ToolInputFiles&& o) noexcept {
  if (this != &o) {
    // The old folder has to go before the members are overwritten, because cleanup works through
    // the descriptors and the name this object still holds.
    if (removal_pending) cleanup_input_files(*this);
    folder = std::move(o.folder);
    args_file = std::move(o.args_file);
    legacy_candidates = std::move(o.legacy_candidates);
    context_files = std::move(o.context_files);
    removal_pending = o.removal_pending;
    run_fd = std::move(o.run_fd);
    folder_fd = std::move(o.folder_fd);
    o.removal_pending = false;
  }
  return *this;
}

ToolInputFiles::~ToolInputFiles() {
  if (removal_pending) cleanup_input_files(*this);
}

// Byte-for-byte comparison: a variable that is unset or differs in a single space does not match.
bool env_args_match_input(const Command& command, std::string_view input) {
  auto value = command_env_value(command, "QUORVANE_ARGS");
  return value && *value == input;
}

std::optional<std::string> find_context_files_env(const Command& command) {
  return command_env_value(command, "QUORVANE_CONTEXT_FILES");
}

namespace {

constexpr const char* kArgsName = "args.json";
constexpr const char* kContextName = "context-files.json";

// Creates dir_fd/name exclusively with mode 0600 and writes every byte; a link is never followed.
Result<void> write_private_file_at(int dir_fd, const char* name, std::string_view bytes, const std::string& shown) {
  // O_EXCL makes an existing name an error instead of reusing the file, so old content or another
  // owner's mode can't carry over.
  int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(error_from_io(errno, shown));
  UniqueFd guard(fd);
  int rc;
  // The mode given to openat is reduced by the umask, so it is set again on the open file. With a
  // umask of 0200 the file starts as 0400 and this makes it 0600.
  do rc = ::fchmod(fd, 0600);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(error_from_io(errno, shown));
  // One write may take fewer bytes than asked: if 4 of 10 are taken, the view shrinks to the
  // remaining 6 and the loop goes on. Empty input skips the loop and leaves an empty file.
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(error_from_io(errno, shown));
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

// Answers null when the entry is gone or there is nothing to act on, such as a folder that was
// never opened, so cleanup can run on a half-built object. AT_REMOVEDIR in flags makes it remove a
// folder.
Json unlink_quietly_at(const UniqueFd& dir_fd, const std::string& name, int flags) {
  if (!dir_fd || name.empty()) return nullptr;
  if (::unlinkat(dir_fd.get(), name.c_str(), flags) == 0 || errno == ENOENT) return nullptr;
  return os_error_text(errno);
}

std::string base_name(const std::string& path) {
  auto parts = path_components(path);
  return parts.empty() ? std::string() : parts.back();
}

}  // namespace

Result<void> write_private_file(const std::string& path, std::string_view bytes) {
  // With AT_FDCWD a relative path counts from the current directory and an absolute one is taken
  // as it is.
  return write_private_file_at(AT_FDCWD, path.c_str(), bytes, path);
}

// A fresh folder (never an existing one) of mode 0700 named by a new id with the prefix.
Result<std::string> create_fresh_private_folder(const std::string& base, std::string_view prefix) {
  auto id = new_id(prefix);
  if (!id) return fail(id.error());
  std::string folder = path_join(base, *id);
  if (::mkdir(folder.c_str(), 0700) < 0) return fail(error_from_io(errno, folder));
  int rc;
  do rc = ::chmod(folder.c_str(), 0700);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Saved first because rmdir may overwrite errno, and the caller should see why chmod failed.
    int err = errno;
    ::rmdir(folder.c_str());
    return fail(error_from_io(err, folder));
  }
  return folder;
}

Result<std::string> new_input_folder_path() {
  // Canonical here because write_input_files compares the folder's parent with the canonical run
  // folder.
  auto base = canonical_path(private_run_dir());
  if (!base) return fail(base.error());
  auto id = new_id("input");
  if (!id) return fail(id.error());
  return path_join(*base, *id);
}

Result<ToolInputFiles> write_input_files(Command& command, std::string_view input, const std::string& folder) {
  auto path = folder.empty() ? new_input_folder_path() : Result<std::string>(folder);
  if (!path) return fail(path.error());
  std::string run = path_parent(*path);
  std::string name = base_name(*path);
  // The name is later handed to mkdirat on the run folder, so it has to be one plain component
  // directly below it; "." and ".." would name the run folder itself or its parent.
  if (auto base = canonical_path(private_run_dir()); !base || !path_equal(*base, run) || name.empty() ||
                                                      name == "." || name == "..")
    return fail(invalid_error("input folder must lie directly in the private run folder"));
  ToolInputFiles files;
  files.run_fd.reset(::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!files.run_fd) return fail(error_from_io(errno, run));
  if (::mkdirat(files.run_fd.get(), name.c_str(), 0700) < 0) return fail(error_from_io(errno, *path));
  files.folder = *path;
  // Set as soon as the folder exists, so each failing return below removes it through the
  // destructor. That holds even if opening folder_fd fails, since the folder is removed through
  // run_fd.
  files.removal_pending = true;
  files.folder_fd.reset(::openat(files.run_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!files.folder_fd) return fail(error_from_io(errno, *path));
  int rc;
  do rc = ::fchmod(files.folder_fd.get(), 0700);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(error_from_io(errno, *path));
  files.args_file = path_join(files.folder, kArgsName);
  if (auto w = write_private_file_at(files.folder_fd.get(), kArgsName, input, files.args_file); !w)
    return fail(w.error());
  command_set_env(command, "QUORVANE_ARGS_FILE", files.args_file);
  // The variable may be dropped later only if it equals the input, because then args.json holds
  // the same bytes and nothing is lost.
  if (env_args_match_input(command, input)) files.legacy_candidates.emplace_back("QUORVANE_ARGS", input.size());
  if (auto value = find_context_files_env(command)) {
    std::string context_path = path_join(files.folder, kContextName);
    bool valid = parse_json(*value).has_value();
    // Filled in before the file is written: cleanup looks for context-files.json only when this is
    // set, so a file left half written by a failed write is removed too.
    files.context_files = Json{{"environment_variable", "QUORVANE_CONTEXT_FILES_FILE"},
                               {"path", context_path},
                               {"bytes", value->size()},
                               {"sha256", sha256_hex(*value)},
                               {"created_mode", "0600"},
                               {"valid_json", valid}};
    if (auto w = write_private_file_at(files.folder_fd.get(), kContextName, *value, context_path); !w)
      return fail(w.error());
    command_set_env(command, "QUORVANE_CONTEXT_FILES_FILE", context_path);
    // Text that doesn't parse is still written and described with valid_json false, but its
    // variable does not become a candidate for dropping.
    if (valid) files.legacy_candidates.emplace_back("QUORVANE_CONTEXT_FILES", value->size());
  }
  return files;
}

// Removes one path; a missing one is not an error. Answers the error text or null.
Json remove_path_quietly(const std::string& path, bool directory) {
  if (path.empty()) return nullptr;
  int rc = directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc == 0 || errno == ENOENT) return nullptr;
  return os_error_text(errno);
}

Json cleanup_input_files(ToolInputFiles& files) {
  // Files go before the folder, since a folder that isn't empty can't be removed. A failed step
  // doesn't stop the next one, and each error is reported in its own field.
  Json file_error = unlink_quietly_at(files.folder_fd, kArgsName, 0);
  Json context_error = files.context_files ? unlink_quietly_at(files.folder_fd, kContextName, 0) : Json(nullptr);
  Json directory_error = unlink_quietly_at(files.run_fd, base_name(files.folder), AT_REMOVEDIR);
  files.folder_fd.reset();
  files.run_fd.reset();
  // Cleared after a failure as well, so the destructor does not try again; the returned object is
  // then the caller's record of what stayed behind.
  files.removal_pending = false;
  bool ok = file_error.is_null() && context_error.is_null() && directory_error.is_null();
  return Json{{"status", ok ? "removed" : "cleanup_failed"},
              {"file_error", file_error},
              {"context_file_error", context_error},
              {"directory_error", directory_error}};
}

}  // namespace quorvane
