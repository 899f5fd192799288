#pragma once
// What each command word accepts: its usage lines and the flags each of its forms reads.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/client/args.h"
#include "util/error.h"

namespace quorvane {

// The lines `quorvane <word> --help` prints, each ending with a newline; none for a word that is no command.
std::optional<std::string> command_usage(std::string_view word);

// "invalid" "unknown flag --x for `quorvane goal add`" for a flag that the form named by the command word and
// word 2 does not read; --json, --economy and --help are read everywhere. Words that are no command pass.
Result<void> check_command_flags(std::string_view command, const ParsedArgs& args);

// Every command word and alias the program answers, the empty word (the chat) excepted.
std::vector<std::string_view> command_words();

}  // namespace quorvane
