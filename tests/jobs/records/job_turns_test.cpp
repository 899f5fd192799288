// Job-bound turns: the launch against the retained context revision, the manifest and evidence it leaves,
// the prompt section, the binding view, the execution identity and the native output evidence.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/records/economy.h"
#include "jobs/records/job_prompt_section.h"
#include "jobs/records/native_evidence.h"
#include "jobs/records/turn_jobs.h"
#include "jobs/rows/job_checks.h"
#include "runtime/launch.h"
#include "runtime/script_adapter.h"
#include "runtime/turn_launch_context.h"
#include "support/job_fixture.h"
#include "support/outside_temp.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::read_text;

// The helpers read back what a launch leaves in the database: the evidence rows and the two
// revision columns of the turn. Tests launch the same turn repeatedly, so they tell the launches
// apart by the order of their records.
class JobTurns : public testing::JobWorkerFixture {
 protected:
  // There are three outcomes: an error when the launch is refused, an empty optional for a turn
  // without a job, and the binding otherwise. A test can pass its own probes to act while the
  // launch is looking at the disk.
  Result<std::optional<TurnJobBinding>> launch(const std::string& turn,
                                               const ContextProbes& probes = system_context_probes()) {
    return prepare_job_turn_context(*store, turn, probes);
  }
  // Ordering by rowid gives insertion order, so index 1 or back() picks the record of a later
  // launch.
  Json evidence(const std::string& turn, const std::string& kind) {
    return rows("SELECT * FROM job_execution_evidence WHERE turn_id=?1 AND kind=?2 ORDER BY rowid", {turn, kind});
  }
  Json turn_row(const std::string& turn) {
    return rows("SELECT job_context_revision,job_ack_context_revision FROM turns WHERE id=?1", {turn})[0];
  }
};

TEST_F(JobTurns, ALaunchStampsTheTurnAndLeavesItsManifestEvidenceAndPromptSection) {
  // Only the input is written. The output is declared but not created by this test, and the launch
  // still accepts it.
  std::ofstream(repo + "/in.txt") << "one";
  Json row = running_job({{"files", {{{"path", "in.txt"}}, {{"path", "out.txt"}, {"role", "output"}}}}});
  std::string id = row["id"], turn = coordinator_turn(row);
  std::string economy = row["economy_id"];

  auto bound = launch(turn);
  ASSERT_TRUE(bound) << bound.error().message;
  ASSERT_TRUE(*bound);
  // The first dereference opens the Result, the second the optional inside it.
  const TurnJobBinding& b = **bound;
  EXPECT_EQ(b.job_id, id);
  EXPECT_EQ(b.economy_id, economy);
  EXPECT_EQ(b.economy_root, economy_dir(economy)) << "the economy folder, not a folder near the repository";
  EXPECT_EQ(b.artifact_workspace, row["binding"]["artifact_workspace"]);
  EXPECT_EQ(b.cwd, repo);
  EXPECT_EQ(b.repository, repo);
  ASSERT_EQ(b.files.size(), 2u);
  // The file was declared as out.txt; the binding carries it resolved against the repository.
  EXPECT_EQ(b.files[1]["canonical_path"], repo + "/out.txt");
  EXPECT_EQ(b.generation, 1);
  EXPECT_EQ(b.context_revision, 1);
  // A launch stamps the revision it was prepared with but leaves the acknowledged one at 0; that
  // moves only when the turn's child is admitted.
  EXPECT_EQ(turn_row(turn), (Json{{"job_context_revision", 1}, {"job_ack_context_revision", 0}}));

  // The name is built from the job and the turn, so a second launch of this turn uses the same
  // path.
  std::string manifest = data_dir() + "/jobs/" + id + "/turn-context-" + turn + ".json";
  Json first = evidence(turn, "context_validation");
  ASSERT_EQ(first.size(), 1u);
  Json data = first[0]["data"];
  std::string bytes = read_text(manifest);
  EXPECT_EQ(bytes, data["validated_context"].dump(2)) << "pretty, sorted, no final line feed";
  EXPECT_EQ(data["manifest_path"], manifest);
  // The hash is taken over the file's exact bytes, so any change in formatting would break the
  // match as much as a change in content.
  EXPECT_EQ(data["manifest_sha256"], sha256_hex(bytes));
  EXPECT_EQ(data["context_revision"], 1);
  EXPECT_EQ(data["changed_since_first_observation"], false);
  // The base for comparison is the fingerprint kept with the job from its first validation, and
  // in.txt has not been touched since.
  EXPECT_EQ(data["first_observed_input_fingerprint"], row["validated_context"]["input_fingerprint"]);
  // Fixes the member set: the five members checked above and validated_context make six, so an
  // added one fails here.
  EXPECT_EQ(data.size(), 6u);
  EXPECT_TRUE(first[0]["receipt_id"].is_null());
  EXPECT_TRUE(first[0]["id"].get<std::string>().starts_with("jee_"));
  EXPECT_EQ(job(id)["validated_context"], data["validated_context"]);

  // The input moved on disk: the launch goes on and says so; the revision keeps its first observation.
  std::ofstream(repo + "/in.txt") << "two";
  ASSERT_TRUE(launch(turn));
  Json second = evidence(turn, "context_validation")[1]["data"];
  EXPECT_EQ(second["changed_since_first_observation"], true);
  // The base does not slide forward: the second launch still compares with the first observation,
  // not with the previous launch.
  EXPECT_EQ(second["first_observed_input_fingerprint"], data["first_observed_input_fingerprint"]);
  EXPECT_NE(second["validated_context"]["input_fingerprint"], data["first_observed_input_fingerprint"]);

  // The section is read after the second launch, so it must report that launch's observation, with
  // the change marked true.
  auto section = store->read_pooled([&](Conn& c) { return job_turn_prompt_section(c, turn); });
  ASSERT_TRUE(section && *section);
  std::string expected_head = "# Exact job " + id + "\nObjective: Summarise\nBound cwd: " + repo +
                              "\nArtifact workspace: " + row["binding"]["artifact_workspace"].get<std::string>() +
                              "\nContext revision: 1. Context manifest: " + manifest + "\nInstructions and context: " +
                              job(id)["context"].dump() + "\nThis coordinator/worker belongs only to this job.";
  // The head, the observation and the ending are checked separately, which leaves the wording
  // between them free to change.
  EXPECT_TRUE((*section)->starts_with(expected_head)) << **section;
  std::string observation = "\n\nLaunch input observation: changed since this context revision's first validation: "
                            "true. First fingerprint: " +
                            second["first_observed_input_fingerprint"].dump() +
                            ". Current fingerprint: " + second["validated_context"]["input_fingerprint"].dump() + ".";
  EXPECT_NE((*section)->find(observation), std::string::npos) << **section;
  EXPECT_TRUE((*section)->ends_with("as the same evidence.\n"));
}

TEST_F(JobTurns, AnUnboundTurnIsLeftAlone) {
  // The worker's turn exists but has no job. The launch, the prompt section and the binding view
  // answer it with success and no value, so callers can run these steps without first asking what
  // kind of turn they have.
  auto bound = launch("turn_worker");
  ASSERT_TRUE(bound);
  EXPECT_FALSE(*bound);
  auto section = store->read_pooled([&](Conn& c) { return job_turn_prompt_section(c, "turn_worker"); });
  ASSERT_TRUE(section);
  EXPECT_FALSE(*section);
  auto view = read_turn_job_binding_view(*store, "turn_worker");
  ASSERT_TRUE(view);
  EXPECT_FALSE(*view);
  // A turn that does not exist is an error, which keeps it distinct from one that merely has no
  // job.
  auto missing = read_turn_job_binding_view(*store, "turn_none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "turn turn_none does not exist");
  // No job_binding is set, so recording the identity succeeds without writing evidence.
  TurnLaunch unbound;
  unbound.turn_id = "turn_worker";
  EXPECT_TRUE(record_turn_execution_identity(*store, unbound));
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM job_execution_evidence")[0]["n"], 0);
  EXPECT_FALSE(fs::exists(data_dir() + "/jobs")) << "no job folder for an unbound turn";
}

// What commits while the launch observes the disk decides the launch; nothing of it is stored.
TEST_F(JobTurns, AChangeCommittedDuringTheObservationStopsTheLaunch) {
  struct Case {
    const char* change;
    const char* code;
    const char* message;
  };
  // The two changes call for different reactions: a newer context revision means the turn must be
  // queued again, while a newer generation means this launch has no live job left.
  const Case cases[] = {
      {"UPDATE jobs SET context_revision=2 WHERE id=?1", "context_revision",
       "Context changed during launch preparation; launch must be requeued."},
      {"UPDATE jobs SET generation=2 WHERE id=?1", "job_cancelled", "The exact job generation is not live."},
  };
  for (const Case& c : cases) {
    Json row = running_job(Json::object(), c.change);
    std::string id = row["id"], turn = coordinator_turn(row);
    // Taken before the launch, so the comparison after the refusal shows that neither revision
    // column was stamped.
    Json queued = turn_row(turn);
    ContextProbes probes = system_context_probes();
    auto git = probes.git;
    // The original probe is captured by value, because calling probes.git from inside its own
    // replacement would recurse without end. The update sets a fixed value, so it does no harm if
    // the launch runs git more than once.
    probes.git = [&, git](const std::string& folder, const std::vector<std::string>& words) {
      sql(c.change, {id});  // a write while the observation runs: the writer is free
      return git(folder, words);
    };
    auto refused = launch(turn, probes);
    ASSERT_FALSE(refused) << c.code;
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(evidence(turn, "context_validation").size(), 0u) << c.code;
    EXPECT_EQ(turn_row(turn), queued) << c.code;
    sql("UPDATE jobs SET state='cancelled' WHERE id=?1", {id});
  }
}

// Declared files keep the place the revision's first observation found, inputs as outputs: a link
// changed since is refused before any runtime starts, while an input edited in place still launches.
TEST_F(JobTurns, ADeclaredFileWhoseLinkNowPointsElsewhereFailsTheLaunch) {
  struct Case {
    std::string role, message;
  } cases[] = {
      {"output",
       "A declared output no longer matches its retained canonical path; no retry execution authority was issued."},
      {"input",
       "A declared input no longer matches its retained canonical path; no retry execution authority was issued."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    // Each role gets its own folder, so the links and files of one case do not meet those of the
    // other.
    std::string dir = repo + "/" + c.role;
    fs::create_directories(dir + "/a");
    fs::create_directories(dir + "/b");
    std::ofstream(dir + "/a/file.txt") << "first";
    std::ofstream(dir + "/b/file.txt") << "elsewhere";
    fs::create_directory_symlink(dir + "/a", dir + "/link");
    Json row = running_job({{"files", {{{"path", c.role + "/link/file.txt"}, {"role", c.role}}}}}, c.role);
    std::string id = row["id"], turn = coordinator_turn(row);
    // The path was declared through the link, but what is retained is the target behind it. That
    // resolved path is what later launches are held to.
    ASSERT_EQ(row["validated_context"]["files"][0]["canonical_path"], dir + "/a/file.txt");

    size_t launched = 0;
    if (c.role == "input") {
      // Editing in place changes the content but not the resolved path, so the launch is accepted
      // and only marks the input as changed.
      std::ofstream(dir + "/a/file.txt") << "edited";
      auto edited = launch(turn);
      ASSERT_TRUE(edited) << edited.error().message;
      // Counts the evidence row of the accepted launch, so the check after the refusal expects 1
      // for the input and 0 for the output.
      launched = 1;
      EXPECT_EQ(evidence(turn, "context_validation")[0]["data"]["changed_since_first_observation"], true);
    }
    Json before = job(id)["validated_context"];
    // The old link has to go first, since creating a symlink over an existing path fails.
    // Afterwards the same declared path resolves to b/file.txt while a/file.txt is retained.
    fs::remove(dir + "/link");
    fs::create_directory_symlink(dir + "/b", dir + "/link");
    auto refused = launch(turn);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "context_identity");
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(evidence(turn, "context_validation").size(), launched);
    EXPECT_EQ(job(id)["validated_context"], before);
    // In the input case the accepted launch has already written the manifest under this name, so
    // its absence can be checked only where nothing was launched.
    if (!launched) {
      EXPECT_FALSE(fs::exists(data_dir() + "/jobs/" + id + "/turn-context-" + turn + ".json"));
    }
    sql("UPDATE jobs SET state='cancelled' WHERE id=?1", {id});
  }
}

TEST_F(JobTurns, TheBindingViewReadsTheEffectiveRevision) {
  Json row = running_job({{"files", {{{"path", "out.txt"}, {"role", "output"}}}}});
  std::string id = row["id"], turn = coordinator_turn(row);
  // The turn has not been launched here, so the view has to work from the job's stored context
  // alone.
  auto view = read_turn_job_binding_view(*store, turn);
  ASSERT_TRUE(view && *view) << (view ? "none" : view.error().message);
  EXPECT_EQ((**view)["job_id"], id);
  EXPECT_EQ((**view)["generation"], 1);
  EXPECT_EQ((**view)["context_revision"], 1) << "a queued turn reads the revision it was queued with";
  EXPECT_EQ((**view)["files"], row["validated_context"]["files"]) << "from the revision's first observation";
  // A revision that declares no capabilities gives an empty array; null, as below, means that the
  // revision itself has no row.
  EXPECT_EQ((**view)["capability_refs"], Json::array());
  EXPECT_EQ((**view)["economy_root"], economy_dir(row["economy_id"].get<std::string>()));
  EXPECT_EQ((**view)["cwd"], repo) << "the job's binding is the base";

  // Revision 7 is never stored as a context. The view must prefer it to the launched 1, and then
  // finds no files or capabilities to show for it.
  sql("UPDATE turns SET job_context_revision=1,job_ack_context_revision=7 WHERE id=?1", {turn});
  view = read_turn_job_binding_view(*store, turn);
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((**view)["context_revision"], 7) << "an acknowledged revision wins";
  EXPECT_TRUE((**view)["files"].is_null()) << "a revision without a row has no files";
  EXPECT_TRUE((**view)["capability_refs"].is_null());
}

// The admission of a turn's child acknowledges its launched revision, only while its generation lives.
TEST_F(JobTurns, TheChildAdmissionAcknowledgesOnlyALiveGeneration) {
  Json row = running_job();
  std::string id = row["id"], turn = coordinator_turn(row);
  auto [worker, worker_turn] = job_worker(row, "w", "cap-w");
  sql("UPDATE turns SET job_context_revision=1,job_ack_context_revision=0 WHERE id=?1", {turn});
  // The worker gets a different revision from the coordinator. It is acknowledged last, so if a
  // worker's turn moved the job, the job would end at 5 instead of 1.
  sql("UPDATE turns SET job_context_revision=5,job_ack_context_revision=0 WHERE id=?1", {worker_turn});
  // Starting from 0 makes sure that the 1 found later comes from the acknowledgement.
  sql("UPDATE jobs SET acknowledged_context_revision=0 WHERE id=?1", {id});
  auto ack = [&](const std::string& t) { return store->write_transaction([&](Conn& c) { return ack_turn_job_context(c, t); }); };
  ASSERT_TRUE(ack(turn));
  ASSERT_TRUE(ack(worker_turn));
  EXPECT_EQ(turn_row(worker_turn)["job_ack_context_revision"], 5);
  EXPECT_EQ(job(id)["acknowledged_context_revision"], 1) << "only the coordinator's turn moves the job";

  // The turn still belongs to generation 1, so raising the job's generation alone is enough to
  // refuse its child.
  sql("UPDATE jobs SET generation=2 WHERE id=?1", {id});
  auto refused = ack(turn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "job_cancelled");
  EXPECT_EQ(refused.error().message, "Job generation no longer admits this model turn.");
  sql("UPDATE jobs SET state='cancelled' WHERE id=?1", {id});
}

// A job-bound script turn works in the repository; its economy folder is still the job's economy.
TEST_F(JobTurns, AJobBoundScriptTurnIsToldItsEconomyFolder) {
  std::string outside = testing::make_folder_outside_temp("jobscript");  // the sandbox hides the data folder
  ASSERT_FALSE(outside.empty());
  std::string work = outside + "/repo";
  make_repo(work);
  Json row = running_job({{"repository", work}});
  std::string turn = coordinator_turn(row);
  start_turn(turn, "cap-c");
  auto bound = launch(turn);
  ASSERT_TRUE(bound && *bound);
  TurnLaunch l;
  l.turn_id = turn;
  l.capability = "cap-c";
  l.role = "harness";
  // The working folder comes from the binding and is the repository, so the script cannot find its
  // economy folder from where it runs and needs the environment variable.
  l.cwd = (*bound)->cwd;
  l.adapter = RuntimeAdapter::script;
  // The script prints one JSON line, and its final member becomes the outcome's final output. It
  // joins the economy folder and the working folder with a bar, so one comparison checks both.
  l.script = "printf '{\"final\":\"%s|%s\"}\\n' \"$QUORVANE_ECONOMY_DIR\" \"$PWD\"";
  l.job_binding = **bound;
  RuntimeOutcome outcome = run_agent_script(*store, l, [](const std::string&, const std::string&, Json) {});
  ASSERT_TRUE(outcome.ok) << outcome.error.value_or("");
  EXPECT_EQ(outcome.final_output, economy_dir(row["economy_id"].get<std::string>()) + "|" + work);
  // The launch had left this at 0; running the script admitted a child, which copied the launched
  // revision 1 into it.
  EXPECT_EQ(turn_row(turn)["job_ack_context_revision"], 1) << "the child's admission acknowledged the revision";
  std::error_code ec;
  fs::remove_all(outside, ec);
}

TEST_F(JobTurns, TheExecutionIdentityRecordsThePromptAndTheProgramsBeforeTheRuntime) {
  Json row = running_job();
  std::string id = row["id"], turn = coordinator_turn(row);
  auto bound = launch(turn);
  ASSERT_TRUE(bound && *bound);
  struct Case {
    RuntimeAdapter adapter;
    std::optional<std::chrono::milliseconds> limit;
    Json binary_path;
    Json timeout;
  };
  // The script adapter runs through /bin/sh, and its 30 minutes are recorded as 30 * 60 * 1000 =
  // 1800000 ms. The heuristic adapter has no program and this case no limit, so path, hash and
  // timeout must be null rather than empty or zero.
  const Case cases[] = {{RuntimeAdapter::script, std::chrono::minutes(30), "/bin/sh", 1800000},
                        {RuntimeAdapter::heuristic, std::nullopt, nullptr, nullptr}};
  // The path depends on the job and the turn alone, so both cases write the same file, and it is
  // read back straight after each recording.
  std::string prompt_path = data_dir() + "/jobs/" + id + "/prompts/" + turn + ".json";
  for (const Case& c : cases) {
    TurnLaunch l;
    l.turn_id = turn;
    l.system_prompt = "sys";
    l.prompt = "do it";
    l.adapter = c.adapter;
    l.time_limit = c.limit;
    l.cwd = repo;
    l.job_binding = **bound;
    ASSERT_TRUE(record_turn_execution_identity(*store, l));
    std::string bytes = read_text(prompt_path);
    // The keys are in sorted order with no final line feed. The hash below covers exactly these
    // bytes, so this layout is part of what is recorded.
    EXPECT_EQ(bytes, "{\n  \"prompt\": \"do it\",\n  \"system\": \"sys\"\n}");
    // Evidence adds up over the cases, so the last row is the one just written.
    Json identity = evidence(turn, "execution_identity").back()["data"];
    EXPECT_EQ(identity["prompt_sha256"], sha256_hex(bytes));
    EXPECT_EQ(identity["prompt_path"], prompt_path);
    EXPECT_EQ(identity["runtime"]["binary_path"], c.binary_path);
    EXPECT_EQ(identity["runtime"]["observed_binary_file_sha256"],
              c.binary_path.is_null() ? Json() : Json(*sha256_file("/bin/sh")));
    EXPECT_EQ(identity["work_timeout_ms"], c.timeout);
    EXPECT_EQ(identity["binding"]["economy_root"], economy_dir(row["economy_id"].get<std::string>()));
    EXPECT_EQ(identity["actual_requested_cwd"], repo);
    // The recording runs inside the test process, so the daemon it names is the test itself, with
    // its own pid and executable.
    EXPECT_EQ(identity["quorvane"]["daemon_pid"], ::getpid());
    EXPECT_EQ(identity["quorvane"]["executable_path"], fs::read_symlink("/proc/self/exe").string());
    // The version is a literal here and has to be changed along with the program's own.
    EXPECT_EQ(identity["quorvane"]["quorvane_version"], "1.0.4");
    // The newest event is picked by revision, since the earlier case left one of the same kind. It
    // carries only the turn and the prompt hash; the remaining details stay in the evidence.
    Json event = rows("SELECT data FROM job_events WHERE job_id=?1 AND kind='execution_prepared' ORDER BY revision DESC "
                      "LIMIT 1",
                      {id})[0]["data"];
    EXPECT_EQ(event, (Json{{"turn_id", turn}, {"prompt_sha256", sha256_hex(bytes)}}));
  }

  // Cancelled after the launch was assembled: the prompt file stays, no row, the runtime does not start.
  sql("UPDATE jobs SET state='cancelling' WHERE id=?1", {id});
  // The file from the earlier cases is removed so that finding it again proves the refused call
  // wrote it: the prompt is saved before the job is found to be no longer live.
  fs::remove(prompt_path);
  TurnLaunch late;
  late.turn_id = turn;
  late.job_binding = **bound;
  auto refused = record_turn_execution_identity(*store, late);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "job_cancelled");
  EXPECT_TRUE(fs::exists(prompt_path));
  // The two rows are those of the two accepted cases above.
  EXPECT_EQ(evidence(turn, "execution_identity").size(), 2u);
  sql("UPDATE jobs SET state='cancelled' WHERE id=?1", {id});
}

TEST_F(JobTurns, NativeOutputEvidenceKeepsTheReportedMembersAndItsReceipt) {
  Json row = running_job();
  std::string id = row["id"], turn = coordinator_turn(row);
  std::string economy = row["economy_id"];
  // The request id is made of the turn and the tool use id. This is how the item use_1 finds rc_1,
  // while use_2 has no such receipt and is stored without one.
  sql("INSERT INTO receipts(id,request_id,economy_id,turn_id,kind,tool,status,started_at) "
      "VALUES('rc_1',?1,?2,?3,'native','Bash','running',1)",
      {"native:" + turn + ":use_1", economy, turn});
  auto record = [&](const std::string& t, const Json& item) {
    return store->write_transaction([&](Conn& c) { return record_native_output_evidence(c, t, "ls -l", item); });
  };
  // This item has both a kind and a type, and the evidence takes the kind. The second item has
  // only a type, which is used instead, and the third has neither and falls back to
  // native_command.
  ASSERT_TRUE(record(turn, {{"id", "use_1"}, {"kind", "command_execution"}, {"type", "item"}, {"reasoning", "secret"},
                            {"exit_code", 0}}));
  ASSERT_TRUE(record(turn, {{"tool_use_id", "use_2"}, {"type", "tool_use"}}));
  ASSERT_TRUE(record(turn, {{"output", "x"}}));
  Json stored = rows("SELECT kind,receipt_id,data FROM job_execution_evidence WHERE turn_id=?1 AND kind NOT IN "
                     "('context_validation') ORDER BY rowid",
                     {turn});
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0]["kind"], "command_execution");
  EXPECT_EQ(stored[0]["receipt_id"], "rc_1");
  // Known members are copied and others, such as reasoning, are left out. The command comes from
  // the argument of the call, not from the item.
  EXPECT_EQ(stored[0]["data"], (Json{{"id", "use_1"}, {"kind", "command_execution"}, {"type", "item"}, {"exit_code", 0},
                                     {"public_command", "ls -l"}}));
  EXPECT_EQ(stored[1]["kind"], "tool_use");
  EXPECT_TRUE(stored[1]["receipt_id"].is_null());
  EXPECT_EQ(stored[2]["kind"], "native_command");
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM job_events WHERE job_id=?1 AND kind='native_execution'", {id})[0]["n"], 3);

  // Standard error is announced for every turn and kept as evidence, without a job event, for a job's.
  Json capture = {{"type", "provider_stderr"}, {"path", "/p"}, {"sha256", "h"}, {"bytes", 3}, {"complete", true},
                  {"content", "dropped"}};
  // The turn without a job goes first, so its event is the first of the two and the job's the
  // second.
  ASSERT_TRUE(record("turn_worker", capture));
  ASSERT_TRUE(record(turn, capture));
  Json events = rows("SELECT subject,data FROM events WHERE kind='provider.stderr' ORDER BY seq");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["subject"], "turn_worker");
  // The turn id is added, the content is dropped, and the two error members are filled with null
  // although the capture did not send them.
  Json expected = {{"type", "provider_stderr"}, {"turn_id", turn}, {"path", "/p"}, {"sha256", "h"}, {"bytes", 3},
                   {"complete", true}, {"read_error", nullptr}, {"save_error", nullptr}};
  EXPECT_EQ(events[1]["data"], expected);
  Json kept = evidence(turn, "provider_stderr");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["data"], expected);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM job_execution_evidence WHERE turn_id='turn_worker'")[0]["n"], 0);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM job_events WHERE job_id=?1 AND kind='native_execution'", {id})[0]["n"], 3);
}

}  // namespace
}  // namespace quorvane
