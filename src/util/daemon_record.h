#pragma once
// The discovery records of a running daemon (owner.json for the owner listener, daemon.json for the
// agent listener) and the owner token file, all directly in the data folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

inline constexpr int kApiProtocol = 2;
inline constexpr std::string_view kOwnerAuthKind = "owner-token-file";
inline constexpr std::string_view kOwnerRecordFile = "owner.json";
inline constexpr std::string_view kDaemonRecordFile = "daemon.json";
inline constexpr std::string_view kTokenFile = "token";
// What a daemon says when the data folder's lock is held: another daemon serves the folder.
inline constexpr std::string_view kAlreadyRunningMessage = "an Quorvane daemon is already running for this data folder";

// {api_protocol, auth, home, pid, port, started_at, version} of this process, built now. Never the token.
Json build_daemon_record(const std::string& home, uint16_t port);
// Writes the record compactly with atomic_write (mode 0600).
Result<void> write_daemon_record(const std::string& path, const Json& record);

// The token file's text trimmed of white space; none when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_owner_token();
// Beside the token file once the token has been replaced by a daemon that keeps it out of every address:
// a token from before then may sit in a browser's history and is replaced once.
inline constexpr std::string_view kTokenRotatedFile = "token.rotated";

// The token of read_owner_token, else a new one written to the token file of `home`. A token without the
// rotation marker beside it is replaced once; the marker is written after the new token, so a start that
// fails between the two replaces it again rather than never.
Result<std::string> ensure_owner_token(const std::string& home);

// The parsed daemon.json (any JSON value); none when missing, unreadable or not JSON.
std::optional<Json> read_daemon_record();
// The parsed owner.json; else daemon.json unless that is an agent-listener record (auth "owner-token-file").
std::optional<Json> read_owner_record();

}  // namespace quorvane
