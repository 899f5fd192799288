/*
 * Hands a tool its input through private files: a fresh folder holds `args.json` and, when the
 * command carries QUORVANE_CONTEXT_FILES, `context-files.json`, and the command's environment is
 * pointed at both. The returned ToolInputFiles owns that folder through `removal_pending`, which
 * is set once the folder exists, so an early error return, an overwriting move and the destructor
 * all lead to the same removal. cleanup_input_files does it, files before folder, and reports what
 * went wrong as JSON instead of failing.
 */
#include "tools/input_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "runtime/run_dir.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

ToolInputFiles::ToolInputFiles(ToolInputFiles&& o) noexcept
    : folder(std::move(o.folder)),
      args_file(std::move(o.args_file)),
      legacy_candidates(std::move(o.legacy_candidates)),
      context_files(std::move(o.context_files)),
      removal_pending(o.removal_pending) {
  // The moved-from object still runs its destructor; with the flag left set it would delete the
  // files the new object now owns.
  o.removal_pending = false;
}

ToolInputFiles& ToolInputFiles::operator=(ToolInputFiles&& o) noexcept {
  if (this != &o) {
    // The files owned so far go first, because overwriting the paths loses the record of what to
    // remove.
    if (removal_pending) cleanup_input_files(*this);
    folder = std::move(o.folder);
    args_file = std::move(o.args_file);
    legacy_candidates = std::move(o.legacy_candidates);
    context_files = std::move(o.context_files);
    removal_pending = o.removal_pending;
    o.removal_pending = false;
  }
  return *this;
}

ToolInputFiles::~ToolInputFiles() {
  if (removal_pending) cleanup_input_files(*this);
}

// An unset variable answers false even when the input is empty.
bool env_args_match_input(const Command& command, std::string_view input) {
  auto value = command_env_value(command, "QUORVANE_ARGS");
  return value && *value == input;
}

std::optional<std::string> find_context_files_env(const Command& command) {
  return command_env_value(command, "QUORVANE_CONTEXT_FILES");
}

Result<void> write_private_file(const std::string& path, std::string_view bytes) {
  // With O_EXCL an existing name, a link included, is an error, so the bytes land in a file
  // created by this call.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(error_from_io(errno, path));
  UniqueFd guard(fd);
  int rc;
  // The umask may have taken bits from the mode given to open; this sets exactly 0600.
  do rc = ::fchmod(fd, 0600);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(error_from_io(errno, path));
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(error_from_io(errno, path));
    // A write may take fewer bytes than offered: after 4096 of 10000 the loop goes on with the
    // other 5904.
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return {};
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
    // rmdir can overwrite errno, so the chmod error is kept first.
    int err = errno;
    ::rmdir(folder.c_str());
    return fail(error_from_io(err, folder));
  }
  return folder;
}

Result<ToolInputFiles> write_input_files(Command& command, std::string_view input) {
  auto tmpdir = command_env_value(command, "TMPDIR");
  std::string base_text = tmpdir ? *tmpdir : private_run_dir();
  if (base_text.empty()) return fail(error_from_io(ENOENT, "TMPDIR"));
  auto base = canonical_path(base_text);
  if (!base) return fail(base.error());
  auto folder = create_fresh_private_folder(*base, "input");
  if (!folder) return fail(folder.error());
  ToolInputFiles files;
  files.folder = *folder;
  // From here on an early return destroys `files`, which removes the folder and whatever is in it.
  files.removal_pending = true;
  files.args_file = path_join(files.folder, "args.json");
  if (auto w = write_private_file(files.args_file, input); !w) return fail(w.error());
  command_set_env(command, "QUORVANE_ARGS_FILE", files.args_file);
  // Listed only when the variable repeats the input byte for byte.
  if (env_args_match_input(command, input)) files.legacy_candidates.emplace_back("QUORVANE_ARGS", input.size());
  if (auto value = find_context_files_env(command)) {
    std::string path = path_join(files.folder, "context-files.json");
    bool valid = parse_json(*value).has_value();
    // Filled in before the write, because cleanup takes the path from here and must find a file
    // that was only partly written. Text that is not JSON is still written, but marked and not
    // listed as a legacy candidate.
    files.context_files = Json{{"environment_variable", "QUORVANE_CONTEXT_FILES_FILE"},
                               {"path", path},
                               {"bytes", value->size()},
                               {"sha256", sha256_hex(*value)},
                               {"created_mode", "0600"},
                               {"valid_json", valid}};
    if (auto w = write_private_file(path, *value); !w) return fail(w.error());
    command_set_env(command, "QUORVANE_CONTEXT_FILES_FILE", path);
    if (valid) files.legacy_candidates.emplace_back("QUORVANE_CONTEXT_FILES", value->size());
  }
  return files;
}

// Removes one path; a missing one is not an error. Answers the error text or null.
Json remove_path_quietly(const std::string& path, bool directory) {
  // A path that was never set counts as already removed.
  if (path.empty()) return nullptr;
  int rc = directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc == 0 || errno == ENOENT) return nullptr;
  return os_error_text(errno);
}

Json cleanup_input_files(ToolInputFiles& files) {
  Json file_error = remove_path_quietly(files.args_file, false);
  Json context_error = nullptr;
  if (files.context_files && files.context_files->is_object()) {
    auto it = files.context_files->find("path");
    if (it != files.context_files->end() && it->is_string())
      context_error = remove_path_quietly(it->get<std::string>(), false);
  }
  // rmdir takes only an empty folder, so a file that could not be removed above normally causes an
  // error here too.
  Json directory_error = remove_path_quietly(files.folder, true);
  // Cleared after a failure as well, so the destructor does not try a second time.
  files.removal_pending = false;
  bool ok = file_error.is_null() && context_error.is_null() && directory_error.is_null();
  return Json{{"status", ok ? "removed" : "cleanup_failed"},
              {"file_error", file_error},
              {"context_file_error", context_error},
              {"directory_error", directory_error}};
}

}  // namespace quorvane
