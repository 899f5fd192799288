#include "platform/opener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "platform/paths.h"
#include "platform/process.h"
#include "util/files.h"
#include "util/ids.h"

namespace quorvane {

namespace {

constexpr std::string_view kPagePrefix = "open_";
constexpr std::string_view kPageSuffix = ".html";

bool is_open_page(std::string_view name) {
  return name.size() > kPagePrefix.size() + kPageSuffix.size() && name.starts_with(kPagePrefix) &&
         name.ends_with(kPageSuffix);
}

// The address inside an HTML attribute and a script string: only the characters a URL of ours holds pass.
bool is_plain_address(std::string_view address) {
  for (char c : address) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(":/?=&.-_%").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return !address.empty();
}

}  // namespace

void remove_open_pages(std::chrono::seconds age) {
  std::string folder = private_run_dir();
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  time_t now = std::time(nullptr);
  for (const auto& name : folder_entry_names(dir.get())) {
    if (!is_open_page(name)) continue;
    struct stat st{};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (now - st.st_mtime >= age.count()) ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

Result<std::string> write_open_page(std::string_view address) {
  if (!is_plain_address(address)) return fail(invalid_error("the address to open holds unexpected characters"));
  remove_open_pages(std::chrono::minutes(1));
  auto id = new_id("open");
  if (!id) return fail(id.error());
  std::string path = path_join(private_run_dir(), *id + std::string(kPageSuffix));
  std::string a(address);
  std::string page = "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                     "<meta http-equiv=\"refresh\" content=\"0;url=" + a + "\"><title>Quorvane</title>"
                     "<script>location.replace(\"" + a + "\")</script>"
                     "<a href=\"" + a + "\">Open Quorvane</a>\n";
  if (auto written = atomic_write(path, page); !written) return fail(written.error());
  return path;
}

Result<void> open_workspace(std::string_view address) {
  auto opener = find_executable("xdg-open");
  if (!opener) return fail("not_found", "xdg-open was not found on PATH");
  auto page = write_open_page(address);
  if (!page) return fail(page.error());
  Command c;
  c.program = *opener;
  c.args = {*page};
  // With a graphical session the opener hands the page to a browser that may run for as long as it is open:
  // it starts in a session of its own (setsid forks it off and ends at once) and is not waited for. Without
  // one, a text browser takes the terminal, so the opener is waited for.
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display && *display) || (wayland && *wayland))
    if (auto setsid = find_executable("setsid")) {
      c.program = *setsid;
      c.args = {"-f", *opener, *page};
    }
  c.stdin_mode = c.stdout_mode = c.stderr_mode = StdioMode::null;
  auto child = spawn_process(c);
  if (!child) return fail(error_from_io(child.error(), *opener));
  if (auto ended = reap_child(child->pid); !ended) return fail(error_from_io(ended.error(), *opener));
  return {};
}

}  // namespace quorvane
