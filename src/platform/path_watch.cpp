#include "platform/path_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"

namespace quorvane {

namespace {

constexpr uint32_t kEntryChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFolderMask = kEntryChanges | IN_ATTRIB | IN_ONLYDIR;
constexpr uint32_t kAncestorMask = kEntryChanges | IN_ONLYDIR;
constexpr uint32_t kFileMask = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

bool PathWatch::add(const std::string& path, uint32_t mask) {
  // Masks add up: one folder may be watched both for itself and as a missing place's ancestor.
  return ::inotify_add_watch(fd_.get(), path.empty() ? "." : path.c_str(), mask | IN_MASK_ADD) >= 0;
}

std::optional<PathWatch> PathWatch::arm(const std::vector<std::string>& folders) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return std::nullopt;
  PathWatch watch(std::move(fd));
  for (const auto& folder : folders) {
    if (watch.add(folder, kFolderMask)) continue;
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    // Missing: whichever ancestor exists sees the next component come.
    std::string place = folder;
    for (;;) {
      std::string parent = path_parent(place);
      if (parent.empty() || parent == place) return std::nullopt;
      if (watch.add(parent, kAncestorMask)) break;
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      place = std::move(parent);
    }
  }
  return watch;
}

bool PathWatch::add_file(const std::string& path) { return add(path, kFileMask); }

bool PathWatch::changed() {
  if (changed_) return true;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    changed_ = true;  // an event, an overflow or a failed read: the answer must be read again
    return true;
  }
}

}  // namespace quorvane
