#pragma once
// Splitting the command line into positional words and flags.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// Flag name (case-sensitive, may be empty) to value; a flag without a value holds "true".
using CliFlags = std::map<std::string, std::string>;

struct ParsedArgs {
  std::vector<std::string> words;  // word 1 (index 0) is the command word
  CliFlags flags;
};

// "--name=value", "--name value" (when value does not begin with "--") or "--name" alone.
ParsedArgs split_args(const std::vector<std::string>& args);
// Word n counted from 1, or the empty text.
std::string word(const ParsedArgs& a, size_t n);
// Words n.. joined with single spaces.
std::string words_from(const ParsedArgs& a, size_t n);
std::optional<std::string> flag(const CliFlags& flags, const std::string& name);

}  // namespace quorvane
