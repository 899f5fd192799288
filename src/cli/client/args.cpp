/*
 * Splits command-line arguments into positional words and named flags, and offers lookups that
 * give an empty result, not an error, when something is absent.
 */
#include "cli/client/args.h"

#include <algorithm>

namespace quorvane {

ParsedArgs split_args(const std::vector<std::string>& args) {
  ParsedArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() >= 2 && a[0] == '-' && a[1] == '-') {
      std::string body = a.substr(2);
      // Only the first '=' splits, so `--q=a=b` sets q to `a=b`. A repeated flag keeps its last
      // value.
      if (auto eq = body.find('='); eq != std::string::npos) {
        out.flags[body.substr(0, eq)] = body.substr(eq + 1);
      } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
        // Advancing i consumes the value, so it does not become a word too. A value with one dash,
        // such as `-5`, is accepted.
        out.flags[body] = args[++i];
      } else {
        out.flags[body] = "true";
      }
    } else {
      out.words.push_back(a);
    }
  }
  return out;
}

std::string word(const ParsedArgs& a, size_t n) {
  return n >= 1 && n <= a.words.size() ? a.words[n - 1] : std::string();
}

std::string words_from(const ParsedArgs& a, size_t n) {
  std::string out;
  for (size_t i = std::max<size_t>(n, 1); i <= a.words.size(); ++i) {
    // The index test keeps the separator even when the first word is empty.
    if (!out.empty() || i > std::max<size_t>(n, 1)) out.push_back(' ');
    out += a.words[i - 1];
  }
  return out;
}

std::optional<std::string> flag(const CliFlags& flags, const std::string& name) {
  auto it = flags.find(name);
  if (it == flags.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvane
