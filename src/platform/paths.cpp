/*
 * Handles paths as text, split at slashes, so that "/a/bc" is never taken for something inside
 * "/a/b". Equality, containment and order share one splitter and so agree on repeated slashes and
 * inner "." parts. None of them resolves "..", which is left to lexical normalisation or to
 * realpath, the one call here that consults the file system.
 */
#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace quorvane {

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) out.emplace_back("/");
  size_t i = 0;
  // "/a//./b/" gives "/", "a", "b", while "./a" keeps its leading ".".
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // "." in the middle of a path names nothing new; keep a lone "." so a relative path stays relative.
    if (!part.empty() && !(part == "." && !(out.empty() && i == 0))) out.emplace_back(part);
    i = j;
  }
  return out;
}

bool path_equal(std::string_view a, std::string_view b) { return a == b || path_components(a) == path_components(b); }

bool path_within(std::string_view inner, std::string_view outer) {
  auto in = path_components(inner);
  auto out = path_components(outer);
  // Keeps the indexing below in bounds; an empty outer has no components and so contains any path.
  if (out.size() > in.size()) return false;
  for (size_t i = 0; i < out.size(); ++i)
    if (in[i] != out[i]) return false;
  return true;
}

// Plain byte order would put "/a-b" before "/a/c", since '-' sorts below '/'.
bool path_less(std::string_view a, std::string_view b) { return path_components(a) < path_components(b); }

Result<std::string> canonical_path(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return fail(error_from_io(errno, path));
  return std::string(buf);
}

std::string path_join(std::string_view base, std::string_view rest) {
  // An absolute rest replaces the base.
  if (rest.starts_with('/')) return std::string(rest);
  if (base.empty()) return std::string(rest);
  std::string out(base);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(rest);
  return out;
}

std::string lexical_normal(std::string_view path) {
  bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../../b" drops "a", keeps the second ".." and gives "../b".
      if (!kept.empty() && kept.back() != "..") kept.pop_back();
      else if (!absolute) kept.push_back(part);
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (auto part : kept) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part);
  }
  return out.empty() ? "." : out;
}

// "/" is its own parent and a bare name has an empty one, so a loop climbing upwards must stop on
// both.
std::string path_parent(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace quorvane
