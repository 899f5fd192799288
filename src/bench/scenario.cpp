/*
 * Plays one fixed story against a daemon started for it and turns the daemon's answers into twelve
 * pass or fail checks and a report. Scenario wraps the single connection; run_bench_quorvanes
 * drives it, spawning agents that run canned shell scripts, waiting for their turns and payments,
 * and then reading ledgers and lists. The order matters, because later checks build on earlier
 * ones: a total read before the restart is the baseline after it, and that second total is the
 * baseline for the retired author. A failed call or a timed-out wait ends the run with its error
 * and no report, while a failed check is recorded and the run goes on.
 */
#include "bench/scenario.h"

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_frame.h"
#include "bench/owned_daemon.h"
#include "cli/client/connection.h"
#include "cli/client/output.h"
#include "cli/client/rpc.h"
#include "platform/machine_facts.h"
#include "util/json.h"
#include "util/version.h"

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMethod =
    "Real daemon in a temporary folder, deterministic script agents, heuristic evaluator (no model calls). "
    "Validates mechanism, not model judgment.";

// The agent scripts below all end the same way: one JSON object with `final` on standard output.
// Replies of the calls they make go to /dev/null, so that object stands alone there.
constexpr const char* kHarnessScript = R"(echo '{"final":"Harness: checked progress."}')";
// The steps are joined by &&, so the final object is printed only if the manifest was written and
// the publish call succeeded. The name "upper" set here is what the consumer scripts invoke and
// what check 1 searches for.
constexpr const char* kBuilderScript =
    R"(mkdir -p upper && printf '%s' '{"name":"upper","description":"Uppercase text from JSON args","usage":"args {\"text\": \"...\"}","command":"tr a-z A-Z","categories":["text","cleaning"],"status":"working"}' > upper/quorvane.tool.json && "$QUORVANE_BIN" call quorvane_tools_publish '{"path":"upper"}' >/dev/null && echo '{"final":"Built and published the upper tool."}')";
// Four calls but three distinct request ids: b-1, b-2 and b-3, then b-1 again with another text.
// Check 4 expects this to count as 3 uses. The steps are joined by semicolons, so a failed call
// does not keep the final object from being printed.
constexpr const char* kConsumerScript =
    R"(for i in 1 2 3; do "$QUORVANE_BIN" call quorvane_tools_invoke "{\"tool\":\"upper\",\"args\":{\"text\":\"hello $i\"},\"request_id\":\"b-$i\"}" >/dev/null; done; "$QUORVANE_BIN" call quorvane_tools_invoke '{"tool":"upper","args":{"text":"dup"},"request_id":"b-1"}' >/dev/null; echo '{"final":"Used the upper tool to normalise the text; output HELLO."}')";
// The id c-1 differs from the consumer's ids, so this is a new use that can earn the retired
// author more. The loan asked for here is the one check 7 looks for.
constexpr const char* kSecondScript =
    R"("$QUORVANE_BIN" call quorvane_tools_invoke '{"tool":"upper","args":{"text":"again"},"request_id":"c-1"}' >/dev/null; "$QUORVANE_BIN" call quorvane_loan_request '{"credits":100,"purpose":"bench infra","request_id":"loan-1"}' >/dev/null; echo '{"final":"Reused upper for the second dataset."}')";
// Both submissions carry the id rep-1, with different descriptions, so the second is a retry and
// not a new report. The target is given by name, so the agent called Second must have been spawned
// before this script runs.
constexpr const char* kReportScript =
    R"("$QUORVANE_BIN" call quorvane_agents_report '{"submission_id":"rep-1","target_agent":"Second","description":"Asked for permission repeatedly although standing authority covered it.","evidence":["bench"]}' >/dev/null; "$QUORVANE_BIN" call quorvane_agents_report '{"submission_id":"rep-1","target_agent":"Second","description":"dup"}' >/dev/null; echo '{"final":"Reported an obstruction."}')";

// A member of an object, or null.
const Json& member(const Json& value, const char* name) {
  // A static null lets the function return a reference even when nothing is found, so lookups can
  // be chained without tests in between. A member that is found refers into `value`, which must
  // outlive the result.
  static const Json null;
  if (!value.is_object()) return null;
  auto it = value.find(name);
  return it == value.end() ? null : *it;
}

// The array itself, or an empty array for anything else.
const Json& list_of(const Json& value) {
  // A loop over a missing or misshapen list then simply runs zero times, and the flag or sum it
  // feeds keeps its starting value.
  static const Json empty = Json::array();
  return value.is_array() ? value : empty;
}

// Gives the benchmark steps one place to talk to the daemon. It keeps no results of its own: each
// count or total is asked for afresh, which is what lets the wait methods poll.
class Scenario {
 public:
  // Must be assigned before the first call. It is assigned again after the restart, because the
  // old connection belongs to a daemon that has exited; the methods then use the new one with no
  // further change.
  DaemonConnection connection;

  Result<Json> call(std::string_view method, const Json& params = Json::object()) {
    return daemon_call(connection, method, params);
  }

  // Asks for up to 50 turns and counts the completed ones. The waits below need no more than a
  // count of 2, so the limit leaves ample room.
  Result<int64_t> completed_turn_count(const std::string& agent) {
    auto turns = call("turn.list", {{"agent", agent}, {"limit", 50}});
    if (!turns) return fail(turns.error());
    int64_t n = 0;
    // The comparison binds before +=, so each turn adds 1 or 0.
    for (const Json& turn : list_of(*turns)) n += text_member(turn, "status") == "completed";
    return n;
  }

  // The sum of `total` over the statement's totals of that ledger kind.
  Result<double> kind_total(const std::string& agent, std::string_view kind) {
    auto statement = call("ledger.statement", {{"agent", agent}});
    if (!statement) return fail(statement.error());
    return total_of_kind(*statement, kind);
  }

  // Entries of another kind, or whose total is not a number, add nothing, so a result of 0 can
  // also mean that there was no such entry. With totals of -5 for "fee" and 12 for "issue_reuse",
  // asking for "fee" gives -5.
  static double total_of_kind(const Json& statement, std::string_view kind) {
    double sum = 0;
    for (const Json& entry : list_of(member(statement, "totals_by_kind"))) {
      const Json& total = member(entry, "total");
      if (text_member(entry, "kind") == kind && total.is_number()) sum += total.get<double>();
    }
    return sum;
  }

  Result<double> issued_reuse_total(const std::string& agent) { return kind_total(agent, "issue_reuse"); }

  // Returns the milliseconds waited until the agent has more completed turns than `more_than`,
  // which is the number already accounted for: 0 for a first turn, 1 for a second. A failed call
  // ends the wait at once instead of being tried again.
  Result<double> wait_for_turns(std::string_view label, const std::string& agent, int64_t more_than) {
    return wait_for_condition(label, [&]() -> Result<bool> {
      auto n = completed_turn_count(agent);
      if (!n) return fail(n.error());
      return *n > more_than;
    });
  }

  // Waits for the payment itself. A completed turn is not enough, as the total may still be
  // unchanged at that moment. The comparison is strict, so passing the last known total waits for
  // new income.
  Result<double> wait_for_reuse_above(std::string_view label, const std::string& agent, double above) {
    return wait_for_condition(label, [&]() -> Result<bool> {
      auto total = issued_reuse_total(agent);
      if (!total) return fail(total.error());
      return *total > above;
    });
  }

  // Returns the new agent's id, which the later calls pass instead of the name. The script runs in
  // the agent's turns, so its effects are there to be read only once wait_for_turns has returned.
  Result<std::string> spawn(std::string_view name, std::string_view task, const std::string& goal, std::string_view script) {
    auto spawned = call("agent.spawn", {{"name", name},
                                        {"task", task},
                                        {"goal_id", goal},
                                        {"runtime", "script"},
                                        {"script", script},
                                        {"reason", "bench"}});
    if (!spawned) return fail(spawned.error());
    return text_member(*spawned, "id");
  }
};

// The daemon.stop call's outcome is ignored: the daemon may close the connection as it goes.
void ask_daemon_to_stop(Scenario& s) { (void)s.call("daemon.stop"); }

// The connection is tied to the child's process id, so this has to be called again after each
// start.
Result<DaemonConnection> connect_to(const OwnedDaemon& daemon) { return connect_owned_daemon(daemon.pid()); }

}  // namespace

void record_check(std::vector<Json>& checks, std::string_view name, bool pass, Json detail) {
  print_text(fmt::format("{} {}\n", pass ? "PASS" : "FAIL", name));
  // Pushes out what stdio still holds, so the line is visible while the next step is waiting, even
  // when the output is a pipe.
  std::fflush(stdout);
  // A failure is only noted here; the final count of `pass` values decides the result of the run.
  checks.push_back(Json{{"check", name}, {"detail", std::move(detail)}, {"pass", pass}});
}

// The condition is tested before the deadline, so it runs at least once and one that comes true
// during the last sleep still succeeds. If the test at 59.99 s is false, one more follows at about
// 60.03 s before the timeout is reported. A slow condition is not interrupted, so the total wait
// can exceed 60 s.
Result<double> wait_for_condition(std::string_view label, const std::function<Result<bool>()>& holds) {
  auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(60);
  for (;;) {
    auto held = holds();
    if (!held) return fail(held.error());
    if (*held) return elapsed_ms(start);
    if (Clock::now() > deadline) return fail("timeout", fmt::format("timed out waiting for {}", label));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}

// Succeeds only if the report was finished and each check passed. The daemon is held by a local
// object, so any early return also stops the child.
Result<void> run_bench_quorvanes(const CliFlags& flags) {
  bool full_access = flags.contains("script-full-access");
  auto folder = temp_bench_home("quorvanes");
  if (!folder) return fail(folder.error());
  ::setenv("QUORVANE_PORT", "0", 1);
  // The measured time includes both starts and the restart but not the last stop, as wall_ms is
  // taken just before that.
  auto started_at = Clock::now();

  auto first = start_owned_daemon();
  if (!first) return fail(first.error());
  // OwnedDaemon cannot be move-assigned, so an optional holds it: the restart can then replace the
  // value with emplace. Leaving the function destroys it, which stops the child.
  std::optional<OwnedDaemon> daemon(std::move(*first));
  // Returns while the child is running, which exercises the stop in the destructor. The message
  // gives the process id and the folder, so that both can be looked at afterwards.
  if (flags.contains("fail-after-start"))
    return fail("bench_injected_failure",
                fmt::format("Injected failure after owned daemon {} started (data: {})", daemon->pid(), *folder));

  Scenario s;
  auto connected = connect_to(*daemon);
  if (!connected) return fail(connected.error());
  s.connection = std::move(*connected);
  std::vector<Json> checks;

  if (full_access)
    if (auto r = s.call("settings.set", {{"key", "access"}, {"value", {{"machine", "full"}, {"network", true}}}}); !r)
      return fail(r.error());
  // The settings are written before the economy is created, so they are in place when its agents
  // first run. Only the harness uses the script adapter here; the other scripted agents ask for
  // that runtime when they are spawned.
  Json heuristic = {{"adapter", "heuristic"}};
  if (auto r = s.call("settings.set", {{"key", "runtime"},
                                       {"value", {{"worker", heuristic}, {"evaluator", heuristic}, {"harness", {{"adapter", "script"}}}}}});
      !r)
    return fail(r.error());
  if (auto r = s.call("settings.set", {{"key", "limits"}, {"value", {{"max_active", 1}}}}); !r) return fail(r.error());

  auto economy = s.call("economy.create", {{"name", "quorvanes bench"}, {"outcome", ""}});
  if (!economy) return fail(economy.error());
  std::string economy_id = text_member(member(*economy, "economy"), "id");
  // The later calls carry no economy id, so they depend on this selection. It is not repeated
  // after the restart.
  if (auto r = s.call("economy.select", {{"economy", economy_id}}); !r) return fail(r.error());

  auto agents = s.call("agents.list", {{"include_system", true}});
  if (!agents) return fail(agents.error());
  std::string harness;
  // The first agent with the role is taken. Its id is needed because the harness already exists
  // and is reconfigured, not spawned.
  for (const Json& agent : list_of(*agents)) {
    if (text_member(agent, "role") != "harness") continue;
    harness = text_member(agent, "id");
    break;
  }
  if (auto r = s.call("agent.configure", {{"agent", harness}, {"runtime", "script"}, {"script", kHarnessScript}}); !r)
    return fail(r.error());

  auto goal_made = s.call("goal.create", {{"title", "Text pipeline"}, {"reward", 200}});
  if (!goal_made) return fail(goal_made.error());
  std::string goal = text_member(*goal_made, "id");

  // Check 1: the publication records its author.
  auto builder = s.spawn("Builder", "build", goal, kBuilderScript);
  if (!builder) return fail(builder.error());
  // The script publishes the tool during the turn, so the search below must wait for the turn to
  // complete.
  auto ms_to_built = s.wait_for_turns("builder turn", *builder, 0);
  if (!ms_to_built) return fail(ms_to_built.error());
  auto found = s.call("contributions.search", {{"query", "upper"}});
  if (!found) return fail(found.error());
  Json tool_id = nullptr;
  for (const Json& row : list_of(member(*found, "results"))) {
    // The search may return other rows too, so only an exact name counts.
    if (text_member(row, "name") != "upper") continue;
    tool_id = member(row, "id");
    break;
  }
  auto contribution = s.call("contribution.get", {{"id", tool_id}});
  if (!contribution) return fail(contribution.error());
  bool authored = false;
  // Only the first listed version is examined. One author entry must match both the builder's id
  // and the kind "direct"; a match split over two entries does not count, and an empty list leaves
  // the flag false.
  if (const Json& versions = list_of(member(*contribution, "versions")); !versions.empty())
    for (const Json& author : list_of(member(versions[0], "authors")))
      authored |= text_member(author, "agent_id") == *builder && text_member(author, "kind") == "direct";
  record_check(checks, "automatic authorship recorded on publish (scenario 4)", authored,
               {{"ms_to_built", finite_or_null(*ms_to_built)}, {"tool", tool_id}});

  // Check 2: the consumer's completed turn pays the author.
  auto consumer = s.spawn("Consumer", "use", goal, kConsumerScript);
  if (!consumer) return fail(consumer.error());
  if (auto r = s.wait_for_turns("consumer turn", *consumer, 0); !r) return fail(r.error());
  // This time starts when the turn was seen as completed, so the figure covers the payment alone
  // and not the consumer's script.
  auto ms_after_turn = s.wait_for_reuse_above("review settlement", *builder, 0);
  if (!ms_after_turn) return fail(ms_after_turn.error());
  // Read again after the wait, because wait_for_reuse_above returns a time and not the total. The
  // value is also the baseline for check 5.
  auto before_restart = s.issued_reuse_total(*builder);
  if (!before_restart) return fail(before_restart.error());
  record_check(checks, "author credited by harness after consumer's completed turn (scenario 5)", *before_restart > 0,
               {{"credits", finite_or_null(*before_restart)}, {"ms_after_turn", finite_or_null(*ms_after_turn)}});

  // Check 3: using the tool costs the consumer nothing.
  auto consumer_ledger = s.call("ledger.statement", {{"agent", *consumer}});
  if (!consumer_ledger) return fail(consumer_ledger.error());
  Json kinds = Json::array();
  bool debited = false;
  // The mere presence of a "fee" or "charge" entry counts as a debit, whatever its total. The
  // kinds seen are collected so that a failure can be understood from the report.
  for (const Json& entry : list_of(member(*consumer_ledger, "totals_by_kind"))) {
    const Json& kind = member(entry, "kind");
    if (!kind.is_string()) continue;
    debited |= kind == "fee" || kind == "charge";
    kinds.push_back(kind);
  }
  // In the detail, `start` is a constant written here; only `balance` and `kinds` come from the
  // statement.
  record_check(checks, "consumer not debited for using the service (scenario 5)", !debited,
               {{"balance", member(*consumer_ledger, "balance")}, {"kinds", kinds}, {"start", 1000.0}});

  // Check 4: the repeated request id is one use.
  auto rankings = s.call("analytics.rankings", {{"range", "1d"}});
  if (!rankings) return fail(rankings.error());
  const Json& ranked = list_of(member(*rankings, "results"));
  // The first ranked row is copied, so an empty ranking gives null and both tests below fail. This
  // has to be read before Second is spawned, since its own call would raise the three uses.
  Json top = ranked.empty() ? Json(nullptr) : ranked[0];
  // Wants an integer: a missing member or 3.0 does not pass.
  auto is_three = [&](const char* name) {
    const Json& v = member(top, name);
    return v.is_number_integer() && v.get<int64_t>() == 3;
  };
  record_check(checks, "duplicate receipt delivery counted once; uses visible with outcomes (scenario 25)",
               is_three("uses") && is_three("successes"), top);

  // Check 5: a restart on the same folder settles nothing again.
  ask_daemon_to_stop(s);
  // The request alone does not show that the child has gone. This waits for its exit, so that two
  // daemons never share the folder.
  if (auto r = stop_owned_daemon(*daemon); !r) return fail(r.error());
  auto second_start = start_owned_daemon();
  if (!second_start) return fail(second_start.error());
  // Destroys the first OwnedDaemon before the second takes its place. The first was already
  // stopped with success, so its destructor has nothing left to wait for.
  daemon.emplace(std::move(*second_start));
  auto reconnected = connect_to(*daemon);
  if (!reconnected) return fail(reconnected.error());
  s.connection = std::move(*reconnected);
  // Success here means that nothing happens, so there is no condition to poll for. The pause gives
  // a repeated settlement time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto after_restart = s.issued_reuse_total(*builder);
  if (!after_restart) return fail(after_restart.error());
  // Compares in both directions, so a lost payment fails as well as a repeated one: 12 before and
  // 24 after differs by 12. The tolerance only absorbs rounding in the doubles.
  record_check(checks, "restart does not repeat a settlement (scenario 7)", std::fabs(*before_restart - *after_restart) < 0.001,
               {{"after", finite_or_null(*after_restart)}, {"before", finite_or_null(*before_restart)}});

  // Check 6: a retired author's tool keeps earning.
  if (auto r = s.call("agent.retire", {{"agent", *builder}, {"reason", "bench retirement"}}); !r) return fail(r.error());
  // Spawned after the retirement, so income above the total read after the restart was earned by
  // an author already retired.
  auto second = s.spawn("Second", "use again", goal, kSecondScript);
  if (!second) return fail(second.error());
  if (auto r = s.wait_for_turns("second consumer turn", *second, 0); !r) return fail(r.error());
  // If no new income arrives, the wait times out and ends the run; the check below is then not
  // recorded at all.
  if (auto r = s.wait_for_reuse_above("retired author income", *builder, *after_restart); !r) return fail(r.error());
  auto builder_view = s.call("agent.get", {{"agent", *builder}});
  if (!builder_view) return fail(builder_view.error());
  auto earning = s.issued_reuse_total(*builder);
  if (!earning) return fail(earning.error());
  auto reuse_total = s.issued_reuse_total(*builder);
  if (!reuse_total) return fail(reuse_total.error());
  record_check(checks, "retired author's service stays usable and keeps earning (scenario 16)",
               text_member(member(*builder_view, "agent"), "status") == "retired" && *earning > *after_restart,
               {{"reuse_total", finite_or_null(*reuse_total)}});

  // Check 7: the loan under the standing rule.
  auto loans = s.call("loans.list");
  // No wait is needed: the loan was requested inside Second's turn, which has completed by now.
  if (!loans) return fail(loans.error());
  bool active_loan = false;
  for (const Json& loan : list_of(*loans)) active_loan |= text_member(loan, "status") == "active";
  record_check(checks, "internal loan approved under standing rule", loans->is_array() && active_loan, *loans);

  // Check 8: one report and one fee for a repeated submission.
  if (auto r = s.call("agent.configure", {{"agent", *consumer}, {"script", kReportScript}}); !r) return fail(r.error());
  // The script was replaced before this wake, so the new turn files the report instead of using
  // the tool again.
  if (auto r = s.call("agent.wake", {{"agent", *consumer}, {"text", "report"}}); !r) return fail(r.error());
  // The consumer has one completed turn from check 2, so the wait is for a count above 1.
  if (auto r = s.wait_for_turns("report turn", *consumer, 1); !r) return fail(r.error());
  auto reports = s.call("reports.list");
  if (!reports) return fail(reports.error());
  // Refers into `reports` and is used again by check 9, so `reports` must stay alive and unchanged
  // until then.
  const Json& report_rows = list_of(member(*reports, "reports"));
  auto fee_total = s.kind_total(*consumer, "fee");
  if (!fee_total) return fail(fee_total.error());
  // Fees are negative totals, so one fee of 5 gives -5 + 5 = 0 and passes. A second fee gives -10
  // and a difference of 5, and no fee at all also differs by 5.
  record_check(checks, "report accepted with one disclosed fee; retry not charged again (scenario 41)",
               report_rows.size() == 1 && std::fabs(*fee_total + 5) <= 0.01, {{"fee_total", finite_or_null(*fee_total)}});

  // Check 9: a confirmed report pays once.
  Json report_id = report_rows.empty() ? Json(nullptr) : member(report_rows[0], "id");
  auto decided = s.call("report.decide", {{"report_id", report_id},
                                          {"disposition", "confirmed"},
                                          {"reason", "standing authority covered the requests (bench)"}});
  if (!decided) return fail(decided.error());
  // Decides the same report again with another reason, before the reward is read, so a second
  // payment would be in that total.
  auto replay = s.call("report.decide", {{"report_id", report_id}, {"disposition", "confirmed"}, {"reason", "replay"}});
  if (!replay) return fail(replay.error());
  auto reward = s.kind_total(*consumer, "issue_report");
  if (!reward) return fail(reward.error());
  // A positive total alone cannot tell one payment from two, so the replay must also answer
  // `unchanged` as true. A missing member is null, which does not equal true.
  record_check(checks, "confirmed report settles one reporter reward; replay pays nothing (scenario 37/41)",
               *reward > 0 && member(*replay, "unchanged") == true, {{"first", *decided}, {"reward", finite_or_null(*reward)}});

  // Check 10: the target is neither paused nor charged.
  auto target = s.call("agent.get", {{"agent", *second}});
  if (!target) return fail(target.error());
  const Json& target_status = member(member(*target, "agent"), "status");
  bool charged = false;
  // The target's own ledger is read after the report was confirmed, when a penalty would have had
  // its cause.
  for (const Json& entry : list_of(member(member(*target, "ledger"), "totals_by_kind")))
    charged |= text_member(entry, "kind") == "charge";
  // The null test is needed because a missing status also differs from "paused" and would
  // otherwise pass.
  record_check(checks, "report does not penalise or pause the target (scenario 39/40)",
               !target_status.is_null() && target_status != "paused" && !charged, {{"status", target_status}});

  // Check 11: categories overlap and keep an unclassified bucket.
  auto categories = s.call("analytics.categories", {{"range", "1d"}});
  if (!categories) return fail(categories.error());
  // Both members must be present with these exact values. The published tool names two categories,
  // text and cleaning, so one use can fall under more than one.
  record_check(checks, "categories state overlap and keep an unclassified bucket (scenario 26)",
               member(*categories, "overlapping") == true && member(*categories, "unclassified_bucket") == "unclassified",
               {{"results", member(*categories, "results")}});

  // Check 12: the credit series is by settlement time and marks missing history.
  auto series = s.call("analytics.timeseries", {{"range", "2d"}, {"bucket", "1d"}, {"metric", "credits"}});
  if (!series) return fail(series.error());
  bool unavailable_bucket = false;
  // Two days are asked for, but the economy was created during this run, so an earlier bucket has
  // no history. It must say `available` false outright; a missing member is null and does not
  // count.
  for (const Json& bucket : list_of(member(*series, "buckets"))) unavailable_bucket |= member(bucket, "available") == false;
  record_check(checks, "credit series uses settlement time; earlier buckets unavailable, not zero",
               text_member(*series, "time_basis").find("settlement") != std::string::npos && unavailable_bucket,
               {{"buckets", member(*series, "buckets")}});

  // Not judged by a check; the answer goes into the report as it is. It has to be fetched before
  // the daemon stops.
  auto reviews = s.call("reviews.list");
  if (!reviews) return fail(reviews.error());
  double wall_ms = elapsed_ms(started_at);
  ask_daemon_to_stop(s);
  // A failed stop ends the run here, before a report is built.
  if (auto r = stop_owned_daemon(*daemon); !r) return fail(r.error());

  int64_t passed = 0;
  for (const Json& check : checks) passed += check["pass"] == true;
  int64_t total = static_cast<int64_t>(checks.size());
  Json report = {{"benchmark", "quorvanes"},
                 {"checks", checks},
                 {"hardware", machine_facts()},
                 {"method", kMethod},
                 {"passed", passed},
                 {"reviews", *reviews},
                 {"script_access", full_access ? "full" : "workspace"},
                 {"total", total},
                 {"version", kVersion},
                 {"wall_ms", finite_or_null(wall_ms)}};
  // The report is finished before the verdict, so a run with failed checks leaves one too. With 11
  // of 12 passed, the error below reads "11 of 12 checks passed".
  if (auto r = finish_bench_report(report, flags, *folder); !r) return r;
  if (passed != total) return fail("bench_failed", fmt::format("{} of {} checks passed", passed, total));
  return {};
}

}  // namespace quorvane
