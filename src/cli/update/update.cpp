/*
 * Replaces the running executable with a newer release described by a manifest that curl fetches.
 * run_self_update compares versions, stops early for a check-only call or an app bundle, and hands
 * the manifest's url and sha256 to install_release. That function downloads, compares the digest,
 * unpacks, stages a copy beside the installed file, runs it, keeps the old binary and renames
 * last. The order carries the guarantee: the installed path is not written before the final
 * rename, so an earlier failure leaves it as it was.
 */
#include "cli/update/update.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/process.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/utf8.h"
#include "util/version.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kTar = "/usr/bin/tar";

AppError update_error(std::string message) { return {"update", std::move(message)}; }

// On POSIX systems these error codes carry errno values, so they can go through the same
// conversion as errno itself.
AppError fs_error(const std::error_code& ec, const fs::path& path) { return error_from_io(ec.value(), path.string()); }

Command program_command(std::string program, std::vector<std::string> args) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

// Both fetches refuse anything but HTTPS, redirects included, so nothing is run that came unencrypted.
Command curl_command(std::vector<std::string> args) {
  // With -f an HTTP error status becomes a failing exit status, so an error page is not taken for
  // a manifest or an archive. -L follows redirects, which is why the protocol limit is given for
  // them too.
  Command c = program_command(kCurl, {"-fsSL", "--proto", "=https", "--proto-redir", "=https"});
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

// Runs the command with the caller's standard streams and answers its exit status.
Result<ExitStatus> run_inheriting(const Command& c) {
  auto child = spawn_process(c);
  if (!child) return fail(error_from_io(child.error(), c.program));
  auto status = reap_child(child->pid);
  if (!status) return fail(error_from_io(status.error(), c.program));
  return *status;
}

// Removes the working folder on every way out; a failure to remove it is of no consequence.
struct WorkFolder {
  fs::path path;
  ~WorkFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

void print_line(const std::string& text) {
  // Flushed at once so that the line appears before the output of programs started later on the
  // same standard output.
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Steps from the manifest's checks to the rename.
Result<void> install_release(const std::string& installed, const std::string& version, const std::string& url,
                             const std::string& sha256) {
  std::string host = release_host();
  // The slash after the host is part of the test; without it a longer domain name that merely
  // begins with the host would match.
  if (!url.starts_with("https://" + host + "/")) return fail(update_error("refusing an update from outside " + host));

  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return fail(fs_error(ec, "temporary folder"));
  auto id = new_id("upd");
  if (!id) return fail(id.error());
  WorkFolder work{temp / *id};
  fs::create_directories(temp, ec);
  if (ec) return fail(fs_error(ec, temp));
  // mkdir fails when the path already exists, so the work starts in a new folder, and mode 0700
  // closes it to other users.
  if (::mkdir(work.path.c_str(), 0700) != 0) return fail(error_from_io(errno, work.path.string()));

  fs::path archive = work.path / "quorvane.tar.gz";
  auto downloaded = run_inheriting(curl_command({"--max-time", "300", "-o", archive.string(), url}));
  if (!downloaded) return fail(downloaded.error());
  if (downloaded->status_code() != 0) return fail(update_error("download failed; nothing was changed"));

  auto digest = sha256_file(archive.string());
  if (!digest) return fail(digest.error());
  // Compared before tar or the new binary runs, so archive contents with another digest are never
  // unpacked. The comparison is on exact text, so the manifest must write the digest the way
  // sha256_file does.
  if (*digest != sha256) return fail(update_error("checksum mismatch; nothing was changed"));

  auto unpacked = run_inheriting(program_command(kTar, {"-xzf", archive.string(), "-C", work.path.string()}));
  if (!unpacked) return fail(unpacked.error());
  if (unpacked->status_code() != 0) return fail(update_error("could not unpack the update; nothing was changed"));

  fs::path fresh = work.path / "quorvane";
  // symlink_status does not follow links, so an archive whose "quorvane" is a symbolic link is
  // refused, as is one without that entry.
  if (!fs::is_regular_file(fs::symlink_status(fresh, ec))) {
    return fail(update_error("update archive did not contain the quorvane binary"));
  }
  // Staged in the installed file's own folder because rename cannot cross file systems and the
  // temporary folder may be on another one. An installed "quorvane" gives "quorvane.new" and
  // "quorvane.previous".
  fs::path staged = fs::path(installed).replace_extension("new");
  fs::path previous = fs::path(installed).replace_extension("previous");
  auto remove_staged = [&] {
    std::error_code ignored;
    fs::remove(staged, ignored);
  };
  fs::copy_file(fresh, staged, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(fs_error(ec, staged));
  fs::permissions(staged, fs::perms(0755), ec);
  if (ec) return fail(fs_error(ec, staged));

  auto check = run_captured(program_command(staged.string(), {"version"}));
  if (!check) return fail(check.error());
  // The staged binary must print the manifest's version text, so the manifest has to spell it as
  // the binary does.
  if (utf8_lossy(check->out).find(version) == std::string::npos) {
    remove_staged();
    return fail(update_error("the downloaded binary failed its self-check; the previous version is unchanged"));
  }

  // The success line promises the previous binary is kept, so a failed copy ends the update here.
  fs::copy_file(installed, previous, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    remove_staged();
    return fail(update_error(fmt::format("could not keep the previous binary at {}; nothing was changed",
                                         previous.string())));
  }
  // The rename swaps the directory entry in one step: the path leads to the old file or the new
  // one, never to half a copy. The running process goes on executing the old file.
  fs::rename(staged, installed, ec);
  if (ec) return fail(fs_error(ec, installed));
  print_line(fmt::format("Updated to Quorvane {}. The previous binary is kept at {}. The daemon restarts on next use.",
                         version, previous.string()));
  return {};
}

}  // namespace

std::array<uint64_t, 3> parse_version_parts(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  std::array<uint64_t, 3> parts{0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t dot = version.find('.');
    std::string_view part = version.substr(0, dot);
    // from_chars does not accept a leading plus sign, so it is removed first.
    if (part.starts_with('+')) part.remove_prefix(1);
    uint64_t n = 0;
    auto [end, err] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The number counts only if the whole part was digits and fitted: "1.2.3-beta" gives {1, 2,
    // 0}, because parsing the third part stops at "-". An empty or overflowing part also gives 0.
    parts[i] = err == std::errc() && end == part.data() + part.size() ? n : 0;
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

std::string release_host() {
  const char* host = std::getenv("QUORVANE_RELEASE_HOST");
  return host && *host ? std::string(host) : std::string(kReleaseHost);
}

Result<void> run_self_update(bool check_only) {
  std::string host = release_host();
  std::string manifest_url = "https://" + host + "/releases/cli.json";
  auto fetched = run_captured(curl_command({"--max-time", "20", manifest_url}));
  if (!fetched) return fail(fetched.error());
  if (fetched->status.status_code() != 0) return fail(update_error("could not reach " + manifest_url));
  auto manifest = parse_json(fetched->out);
  if (!manifest) return fail(manifest.error());

  std::string version = member_text(*manifest, "version").value_or("0.0.0");
  // Arrays compare part by part as numbers, so 1.0.10 is newer than 1.0.4, which a text comparison
  // would reverse. A manifest without a version counts as 0.0.0 and therefore as nothing new.
  if (parse_version_parts(version) <= parse_version_parts(kVersion)) {
    print_line(fmt::format("Quorvane {} is up to date.", kVersion));
    return {};
  }
  print_line(fmt::format("Quorvane {} is available (you have {}).", version, kVersion));
  // Returns before url and sha256 are looked up, so a check succeeds even when the manifest lacks
  // them.
  if (check_only) return {};

  // Resolving the link finds the real file, so the rename replaces the binary and not a symbolic
  // link that leads to it.
  auto installed = canonical_path("/proc/self/exe");
  if (!installed) return fail(installed.error());
  if (installed->find(".app/Contents/") != std::string::npos) {
    print_line("This CLI ships inside Quorvane.app. Download the new app from https://" + host +
               "/download; the CLI updates with it.");
    return {};
  }
  auto url = member_text(*manifest, "url");
  if (!url) return fail(update_error("manifest has no url"));
  auto sha256 = member_text(*manifest, "sha256");
  if (!sha256) return fail(update_error("manifest has no sha256"));
  return install_release(*installed, version, *url, *sha256);
}

}  // namespace quorvane
