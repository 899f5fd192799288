/*
 * Turns what is on disk, on the loopback port and in the process table into a DaemonConnection.
 * connect_daemon picks between an agent-scoped connection, taken from the environment, and the
 * owner path, where find_owner_daemon reuses or stops a running daemon and start_owner_daemon then
 * spawns one and polls until it passes the checks. The owner token is read only after the record,
 * the /health reply and the process behind the recorded pid agree, so a process that merely took
 * over the port is not handed it. No state is kept between calls.
 */
#include "cli/client/connection.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cli/client/daemon_process.h"
#include "cli/client/http_client.h"
#include "server/daemon.h"
#include "util/daemon_record.h"
#include "util/env.h"
#include "util/files.h"
#include "util/json.h"
#include "util/version.h"

namespace quorvane {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// find_owner_daemon posts this to /rpc and ignores the reply, because the polling of /health
// afterwards is what watches for the exit.
constexpr std::string_view kStopBody = R"({"method":"daemon.stop","params":{}})";

AppError owner_auth_missing() { return {"unauthorized", "Owner authentication is not available to this process"}; }

// A member that is a JSON integer at or above zero (floats and texts are not).
std::optional<uint64_t> non_negative_member(const Json& object, std::string_view key) {
  // A health reply can be any JSON that parses, so a list or a bare number has to read as having
  // no members.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // A Json value set from a signed C++ integer stays signed even when positive, so 5 held that way
  // is accepted here and -5 is not.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

// The range is checked before narrowing to 16 bits; otherwise 65537 would wrap round to port 1.
std::optional<uint16_t> record_port(const Json& record) {
  auto port = non_negative_member(record, "port");
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

// Exact equality: a newer daemon is as much a mismatch as an older one.
bool version_is_own(const Json& health) {
  if (!health.is_object()) return false;
  auto version = health.find("version");
  return version != health.end() && version->is_string() && *version == kVersion;
}

// Returns 0 for a missing or unusable pid. process_runs_program refuses 0, so the result can be
// passed on unchecked and never reaches kill, where 0 would mean the caller's whole process group.
int64_t record_pid(const Json& record) {
  auto pid = non_negative_member(record, "pid");
  return pid && *pid <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(*pid) : 0;
}

// The owner token may go to this daemon: the health reply vouches for the recorded process, and that
// process is alive, ours and runs our program.
bool owner_record_trusted(const Json& owner, const Json& health, const std::string& program) {
  // The JSON comparison comes first because the process check reads /proc and may hash two
  // executables.
  return daemon_record_valid(owner, health) && process_runs_program(record_pid(owner), program);
}

// Probes /health every 100 ms until it stops answering or 5 s have passed.
void wait_until_gone(uint16_t port) {
  // The deadline is looked at only between probes, so a probe already under way can carry the wait
  // past 5 s. The caller is not told which of the two conditions ended it.
  auto deadline = Clock::now() + 5s;
  while (fetch_health(port) && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
}

// Leaving agent empty marks the connection as the owner's; daemon_call_recorded keeps its recovery
// records only for such connections.
DaemonConnection owner_connection(std::string token, const std::string& origin, uint16_t port) {
  return DaemonConnection{std::move(token), origin, std::nullopt, port};
}

// The error line ("quorvane: <message>") the daemon wrote to its log after `from` as it exited: the message,
// or empty when there is none.
std::string daemon_exit_error(const std::string& log_path, off_t from) {
  // Bounds the read to the last 64 KiB. With 200 KiB of log and `from` at 100, reading starts at
  // 204800 - 65536 = 139264.
  constexpr off_t kTail = 64 << 10;
  UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || st.st_size <= from) return "";
  const off_t start = std::max<off_t>(from, st.st_size - kTail);
  std::string text(static_cast<size_t>(st.st_size - start), '\0');
  ssize_t n = ::pread(fd.get(), text.data(), text.size(), start);
  if (n <= 0) return "";
  text.resize(static_cast<size_t>(n));
  constexpr std::string_view kPrefix = "quorvane: ";
  // The search runs backwards to get the last error, and the leading newline ties the match to the
  // start of a line. In "a\nquorvane: x\n" it matches at 1, the line starts at 2, the 10-character
  // prefix is skipped and "x" remains. A first line has no newline before it, hence the separate
  // starts_with test.
  size_t at = text.rfind("\n" + std::string(kPrefix));
  if (at == std::string::npos && !text.starts_with(kPrefix)) return "";
  at = at == std::string::npos ? 0 : at + 1;
  std::string line = text.substr(at + kPrefix.size());
  if (auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  return line;
}

}  // namespace

// A refused connection, a timeout, another status and an unparsable body all give the same empty
// result, so callers cannot tell them apart.
std::optional<Json> fetch_health(uint16_t port) {
  auto reply = http_request(port, "GET", "/health", {}, {}, 2s);
  if (!reply || reply->status != 200) return std::nullopt;
  auto value = parse_json(reply->body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Ties a record to the live daemon: protocol and pid must match in both the record and the health
// reply. A member missing from either side reads as nullopt and fails the comparison. A record
// that holds a token is refused outright.
bool daemon_record_valid(const Json& record, const Json& health) {
  if (!record.is_object()) return false;
  auto auth = record.find("auth");
  if (auth == record.end() || !auth->is_string() || *auth != kOwnerAuthKind) return false;
  if (record.contains("token")) return false;
  auto protocol = non_negative_member(record, "api_protocol");
  auto health_protocol = non_negative_member(health, "api_protocol");
  if (protocol != uint64_t{kApiProtocol} || health_protocol != uint64_t{kApiProtocol}) return false;
  auto pid = non_negative_member(record, "pid");
  auto health_pid = non_negative_member(health, "pid");
  if (!pid || *pid == 0 || health_pid != pid) return false;
  return record_port(record).has_value();
}

// Both records are held against one health reply, so they must carry the same pid, while their
// ports must differ.
bool owner_agent_records_agree(const Json& owner, const Json& agent, const Json& health) {
  return daemon_record_valid(owner, health) && daemon_record_valid(agent, health) &&
         record_port(owner) != record_port(agent);
}

// Has three outcomes: a connection to use, an empty optional that tells connect_owner_daemon to
// start a daemon, or an error when the token cannot be read.
Result<std::optional<DaemonConnection>> find_owner_daemon(const std::string& origin, const std::string& program) {
  auto owner = read_owner_record();
  if (!owner) return std::nullopt;
  auto port = record_port(*owner);
  if (!port) return std::nullopt;
  auto health = fetch_health(*port);
  // Without a health reply nothing is stopped or signalled, even if the recorded pid is alive.
  if (!health) return std::nullopt;

  bool trusted = owner_record_trusted(*owner, *health, program);
  auto agent = read_daemon_record();
  bool agree = agent && owner_agent_records_agree(*owner, *agent, *health);
  // With QUORVANE_NO_UPGRADE set, a daemon of another version is kept instead of being stopped,
  // provided it is trusted and its two records agree.
  bool version_ok = version_is_own(*health) || env_text("QUORVANE_NO_UPGRADE").has_value();
  if (trusted && agree && version_ok) {
    auto token = read_owner_token();
    if (!token) return fail(owner_auth_missing());
    return owner_connection(std::move(*token), origin, *port);
  }

  // This daemon has proved its identity but has the wrong version or disagreeing records, so it
  // may see the token and is asked to stop over RPC.
  if (trusted) {
    auto token = read_owner_token();
    if (!token) return fail(owner_auth_missing());
    (void)http_request(*port, "POST", "/rpc",
                       {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}}, kStopBody, 3s);
    wait_until_gone(*port);
  } else if (int64_t pid = record_pid(*owner); process_is_our_daemon(pid, program)) {
    // A daemon of ours that the health reply does not vouch for never sees the token; it is signalled.
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    wait_until_gone(*port);
  }
  return std::nullopt;
}

Result<DaemonConnection> start_owner_daemon(const std::string& origin, const std::string& program) {
  std::string home = data_dir();
  if (auto made = create_private_dir(home); !made) return fail(made.error());
  std::error_code ec;
  std::string log_path = std::filesystem::absolute(home + "/daemon.log", ec).string();
  if (ec) log_path = home + "/daemon.log";
  struct stat before{};
  // Taken before the spawn, because the log is appended to: bytes past this offset are the ones
  // daemon_exit_error may read, which keeps an old run's error from being reported for this start.
  const off_t log_start = ::stat(log_path.c_str(), &before) == 0 ? before.st_size : 0;
  auto spawned = spawn_background_daemon(program, log_path);
  if (!spawned) return fail(spawned.error());
  pid_t child = *spawned;

  auto deadline = Clock::now() + 10s;
  for (;;) {
    if (Clock::now() >= deadline) return fail("daemon_start", "the Quorvane daemon did not start; see " + log_path);
    // A daemon that ended before its records appeared says why in its log; only one that found another
    // daemon serving the folder leaves the wait to that one.
    if (int status = 0; child > 0 && ::waitpid(child, &status, WNOHANG) == child) {
      // The child has been reaped, so its pid must not be waited for again; the `child > 0` test
      // skips waitpid from now on.
      child = -1;
      std::string said = daemon_exit_error(log_path, log_start);
      if (said.find(kAlreadyRunningMessage) == std::string::npos)
        return fail("daemon_start", said.empty() ? "the Quorvane daemon did not start; see " + log_path : said);
    }
    auto owner = read_owner_record();
    std::optional<uint16_t> port = owner ? record_port(*owner) : std::nullopt;
    std::optional<Json> health = port ? fetch_health(*port) : std::nullopt;
    // The daemon may be only partly up, so a missing record, port or health reply just leads to
    // another round. Unlike find_owner_daemon, this takes no account of QUORVANE_NO_UPGRADE.
    if (health && version_is_own(*health) && owner_record_trusted(*owner, *health, program)) {
      auto agent = read_daemon_record();
      if (agent && owner_agent_records_agree(*owner, *agent, *health)) {
        auto token = read_owner_token();
        // Once every check has passed, a missing token ends the wait at once instead of being
        // retried.
        if (!token) return fail(owner_auth_missing());
        return owner_connection(std::move(*token), origin, *port);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
}

// The search has to come first, since it also stops a mismatched daemon before a new one is
// spawned.
Result<DaemonConnection> connect_owner_daemon(const std::string& origin, const std::string& program) {
  auto found = find_owner_daemon(origin, program);
  if (!found) return fail(found.error());
  if (*found) return std::move(**found);
  return start_owner_daemon(origin, program);
}

Result<DaemonConnection> connect_scoped_daemon(const std::string& turn, const std::string& capability) {
  auto agent = read_daemon_record();
  if (!agent) return fail("daemon_unreachable", "The owning Quorvane daemon is not available");
  auto port = record_port(*agent);
  if (!port) return fail(invalid_error("invalid Quorvane daemon port"));
  auto health = fetch_health(*port);
  if (!health || !version_is_own(*health) || !daemon_record_valid(*agent, *health))
    return fail("daemon_unreachable", "The owning Quorvane daemon is not available on this version and scoped protocol");
  // The token stays empty and the turn and capability stand in for it. The origin "mcp" is a
  // default that connect_daemon overwrites with its own.
  return DaemonConnection{"", "mcp", AgentCredentials{turn, capability}, *port};
}

Result<DaemonConnection> connect_owned_daemon(int64_t pid) {
  auto owner = read_owner_record();
  if (!owner) return fail("daemon_unreachable", "Owned daemon is not available");
  auto port = record_port(*owner);
  if (!port) return fail(invalid_error("invalid owned daemon port"));
  auto health = fetch_health(*port);
  if (!health) return fail("daemon_unreachable", "Owned daemon is not healthy");
  auto program = own_executable_path();
  auto health_pid = non_negative_member(*health, "pid");
  auto agent = read_daemon_record();
  // `pid > 0` is tested first so that a negative pid is not cast to a huge unsigned number. The
  // daemon must answer with the caller's pid, not just with the recorded one, so a different
  // daemon that has since replaced the records is refused.
  bool same = pid > 0 && health_pid == static_cast<uint64_t>(pid) && version_is_own(*health) && agent &&
              owner_agent_records_agree(*owner, *agent, *health) && program &&
              process_runs_program(pid, *program);
  if (!same) return fail("daemon_unreachable", "Owned daemon identity changed");
  auto token = read_owner_token();
  if (!token) return fail("unauthorized", "Owned daemon token is unavailable");
  return owner_connection(std::move(*token), "bench", *port);
}

Result<DaemonConnection> connect_daemon(const std::string& origin) {
  auto turn = env_text("QUORVANE_TURN");
  auto capability = env_text("QUORVANE_CAPABILITY");
  // With only one of the two set, or either one empty, the process is treated as the owner.
  if (turn && capability && !turn->empty() && !capability->empty()) {
    if (auto port_text = env_text("QUORVANE_DAEMON_PORT")) {
      auto port = parse_port_text(*port_text);
      if (!port) return fail(invalid_error("invalid Quorvane daemon port"));
      // A port given in the environment is used as it is: no record is read and /health is not
      // asked.
      return DaemonConnection{"", origin, AgentCredentials{*turn, *capability}, *port};
    }
    auto scoped = connect_scoped_daemon(*turn, *capability);
    if (!scoped) return fail(scoped.error());
    scoped->origin = origin;
    return scoped;
  }
  auto program = own_executable_path();
  if (!program) return fail(program.error());
  return connect_owner_daemon(origin, *program);
}

}  // namespace quorvane
