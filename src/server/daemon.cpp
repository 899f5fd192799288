#include "server/daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/cgroup.h"
#include "platform/opener.h"
#include "platform/host_lend.h"
#include "process/child_groups.h"
#include "process/child_registry.h"
#include "process/process_registry.h"
#include "process/sandbox_policy.h"
#include "review/reviewer/review_cycle.h"
#include "runtime/run_dir.h"
#include "scheduler/dispatch/scheduler.h"
#include "scheduler/turns/recovery.h"
#include "server/connection_limits.h"
#include "server/event_stream.h"
#include "server/listeners.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/daemon_record.h"
#include "util/files.h"
#include "util/thread.h"
#include "util/version.h"

namespace quorvane {

namespace {

std::mutex g_state_mu;
int g_lock_fd = -1;        // the process-wide slot holding daemon.lock; released by the exit
std::string g_home;        // the data folder whose records the stop sequence removes
std::string g_relay_path;  // the relay socket this process bound, removed by the stop sequence
std::shared_ptr<Store> g_store;  // refuses writes from the moment the stop begins
std::atomic<bool> g_stopping{false};

std::string home_file(const std::string& home, std::string_view name) {
  return (std::filesystem::path(home) / name).string();
}

Result<void> take_daemon_lock(const std::string& home) {
  std::string path = home_file(home, "daemon.lock");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(error_from_io(errno, path));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return fail("already_running", std::string(kAlreadyRunningMessage));
  }
  std::lock_guard lock(g_state_mu);
  if (g_lock_fd >= 0) ::close(g_lock_fd);
  g_lock_fd = fd;
  g_home = home;
  return {};
}

// The name is set before the thread is let go, so it holds as soon as start-up goes on.
Result<void> start_detached_thread(const char* name, std::function<void()> body) {
  try {
    std::thread thread(std::move(body));
    set_thread_name(thread, name);
    thread.detach();
  } catch (const std::system_error& e) {
    return fail("io", e.what());
  }
  return {};
}

// The sandbox relay is optional: without its socket, confined programs get no network at all. Bound
// before the discovery records are written, so that a daemon found through them has it.
std::shared_ptr<HttpListener> bind_relay() {
  const std::string path = sandbox_relay_socket_path();
  auto listener = bind_relay_listener(path);
  if (!listener) {
    std::fprintf(stderr, "Quorvane agent relay socket unavailable: %s\n", listener.error().message.c_str());
    return nullptr;
  }
  std::lock_guard lock(g_state_mu);
  g_relay_path = path;
  return std::move(*listener);
}

std::unique_ptr<HttpServer> start_relay(std::shared_ptr<HttpListener> listener, const std::shared_ptr<Store>& store,
                                        const std::string& token, const std::shared_ptr<ServerLimits>& limits,
                                        const AgentLoad& load) {
  if (!listener) return nullptr;
  auto server = start_listener(std::move(listener), "agent-relay-0", store, token, true, limits, load, stop_daemon);
  if (!server) {
    std::fprintf(stderr, "Quorvane agent relay threads could not start: %s\n", server.error().message.c_str());
    return nullptr;
  }
  return std::move(*server);
}

}  // namespace

RunningDaemon::~RunningDaemon() { scheduler_stop.request_stop(); }

void RunningDaemon::wait() {
  if (agent_server) agent_server->wait();
  if (owner_server) owner_server->wait();
}

std::optional<uint16_t> parse_port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

uint16_t owner_port_from_env() {
  const char* text = std::getenv("QUORVANE_PORT");
  if (!text) return kDefaultOwnerPort;
  return parse_port_text(text).value_or(kDefaultOwnerPort);
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  // An unlimited hard limit is not a number the system takes; the largest that it takes is tried instead.
  for (rlim_t wanted : {limit.rlim_max, rlim_t{1} << 20, rlim_t{65536}, rlim_t{10240}}) {
    if (wanted > limit.rlim_max || wanted <= limit.rlim_cur) continue;
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
}

Result<std::unique_ptr<RunningDaemon>> start_daemon(bool exit_on_stdin_close) {
  // A peer that goes away must surface as a failed write, never end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  auto daemon = std::make_unique<RunningDaemon>();
  daemon->home = data_dir();
  const std::string& home = daemon->home;

  {
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    if (ec) return fail(error_from_io(ec.value(), home));
    ::chmod(home.c_str(), 0700);
  }
  if (auto locked = take_daemon_lock(home); !locked) return fail(locked.error());
  // Before any work can start: an earlier daemon's children end and its per-run files go, and children get
  // an executable that reinstalling the program cannot replace under them.
  end_recorded_child_groups();
  withdraw_recorded_host_lends();
  sweep_run_leftovers();
  remove_open_pages(std::chrono::seconds(0));
  if (auto kept = keep_private_executable(); !kept)
    std::fprintf(stderr, "Quorvane could not keep a private copy of its executable: %s\n", kept.error().message.c_str());

  auto opened = open_store(home_file(home, "quorvane.db"));
  if (!opened) return fail(opened.error());
  daemon->store = std::shared_ptr<Store>(std::move(*opened));
  {
    std::lock_guard lock(g_state_mu);
    g_store = daemon->store;
  }
  Store& store = *daemon->store;
  if (auto settings = store.write_transaction([](Conn& c) { return ensure_default_settings(c); }); !settings) {
    return fail(settings.error());
  }
  if (auto recovered = recover_after_restart_txn(store, static_cast<int64_t>(::getpid())); !recovered) {
    return fail(recovered.error());
  }
  daemon->limits = std::make_shared<ServerLimits>();
  refresh_server_limits(store, *daemon->limits);

  auto owner_listener = bind_owner_listener(owner_port_from_env());
  if (!owner_listener) return fail(owner_listener.error());
  daemon->owner_port = (*owner_listener)->port();
  auto agent_listener = bind_agent_listener();
  if (!agent_listener) return fail(agent_listener.error());
  daemon->agent_port = (*agent_listener)->port();
  std::shared_ptr<HttpListener> relay_listener = bind_relay();

  auto token = ensure_owner_token(home);
  if (!token) return fail(token.error());
  daemon->owner_token = std::move(*token);

  if (auto w = write_daemon_record(home_file(home, kOwnerRecordFile), build_daemon_record(home, daemon->owner_port));
      !w) {
    return fail(w.error());
  }
  if (auto w = write_daemon_record(home_file(home, kDaemonRecordFile), build_daemon_record(home, daemon->agent_port));
      !w) {
    return fail(w.error());
  }

  if (exit_on_stdin_close) {
    if (auto t = start_detached_thread("owner-lifetime", [] { watch_owner_stdin(); }); !t) return fail(t.error());
  }
  if (auto t = start_detached_thread(
          "scheduler",
          [store = daemon->store, stop = daemon->scheduler_stop.get_token()] { scheduler_loop(store, stop); });
      !t) {
    return fail(t.error());
  }
  if (auto t = start_detached_thread("reviews", [store = daemon->store] { run_review_worker(store); }); !t) {
    return fail(t.error());
  }
  EventHubOptions event_options;
  event_options.keepalive = event_keepalive_interval();
  event_options.max_streams = [limits = daemon->limits] { return limits->event_streams.load(); };
  // The bounds follow the setting: the feed grows with every committed change, settings.updated among them.
  event_options.on_feed_grew = [store = daemon->store.get(), limits = daemon->limits] {
    refresh_server_limits(*store, *limits);
  };
  auto events = EventHub::start(store, std::move(event_options));
  if (!events) return fail(events.error());
  daemon->events = std::move(*events);
  // A turn's connections and request bodies count once across the three listeners.
  const AgentLoad load = make_agent_load(daemon->limits);
  auto agent_server =
      start_listener(*agent_listener, "agent-http-0", daemon->store, daemon->owner_token, true, daemon->limits, load,
                     stop_daemon);
  if (!agent_server) return fail(agent_server.error());
  daemon->agent_server = std::move(*agent_server);
  auto owner_server =
      start_listener(*owner_listener, "http-0", daemon->store, daemon->owner_token, false, daemon->limits, load,
                     stop_daemon);
  if (!owner_server) return fail(owner_server.error());
  daemon->owner_server = std::move(*owner_server);
  daemon->relay_server =
      start_relay(std::move(relay_listener), daemon->store, daemon->owner_token, daemon->limits, load);

  std::fputs(fmt::format("Quorvane {} serving on http://127.0.0.1:{} (data: {})\n", kVersion, daemon->owner_port, home)
                 .c_str(),
             stderr);
  std::fflush(stderr);
  // From here a damaged database is told once in the log; the routes answer every request with it.
  on_database_damage([](const AppError& damage) {
    std::fputs(fmt::format("quorvane: {}; nothing more is served from it\n", damage.message).c_str(), stderr);
    std::fflush(stderr);
  });
  // The whole file is read once, after the listeners answer: a client waits for them, not for this.
  if (auto t = start_detached_thread("quick-check", [store = daemon->store] { (void)quick_check_store(*store); }); !t)
    return fail(t.error());
  return daemon;
}

Result<void> serve_daemon(bool exit_on_stdin_close) {
  // Blocked before any thread starts, so every thread inherits the mask and only the watcher takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // A hangup, as reload-style tools send one, must not end the turns that run: it is taken here and ignored.
  // Children start with every signal at its default, SIGHUP included.
  sigaddset(&stop_signals, SIGHUP);
  if (int e = ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr)) return fail(error_from_io(e));
  auto daemon = start_daemon(exit_on_stdin_close);
  if (!daemon) return fail(daemon.error());
  auto watcher = start_detached_thread("stop-signals", [stop_signals] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&stop_signals, &sig) != 0) continue;
      if (sig != SIGHUP) break;
      std::fputs("SIGHUP ignored; stop with `quorvane daemon stop`\n", stderr);
      std::fflush(stderr);
    }
    stop_daemon();
  });
  if (!watcher) return fail(watcher.error());
  (*daemon)->wait();
  return {};
}

void stop_daemon() {
  if (g_stopping.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // Work still running is left as a kill would leave it, for the next start's recovery to settle: no
  // turn, claim or review records an ending that the stop caused.
  std::shared_ptr<Store> store;
  {
    std::lock_guard lock(g_state_mu);
    store = g_store;
  }
  if (store) store->refuse_writes();
  // Every child hears the stop at once, so each CLI's grace runs beside the others' rather than after them.
  std::vector<std::thread> stops;
  for (const std::string& key : close_child_registry()) {
    try {
      stops.emplace_back([key] { kill_child(key); });
    } catch (const std::system_error&) {
      kill_child(key);  // no thread to spare: this one waits its grace here
    }
  }
  for (std::thread& stop : stops) stop.join();
  stop_all_tool_processes();
  remove_run_cgroup_parents();
  std::string home, relay;
  {
    std::lock_guard lock(g_state_mu);
    home = g_home;
    relay = g_relay_path;
  }
  if (!home.empty()) {
    ::unlink(home_file(home, kDaemonRecordFile).c_str());
    ::unlink(home_file(home, kOwnerRecordFile).c_str());
  }
  if (!relay.empty()) ::unlink(relay.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads may still be inside the store; skip static destructors rather than race them.
  std::_Exit(0);
}

void watch_owner_stdin() {
  char byte;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) stop_daemon();
  }
}

}  // namespace quorvane
