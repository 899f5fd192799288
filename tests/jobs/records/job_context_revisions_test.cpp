// Context additions through `jobs.context` and answered questions: the next revision with its note and
// files, idempotency by request id, the guards, the state a claim leaves and the coordinator's wake-up.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/records/job_context_revisions.h"
#include "support/job_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// The tests compare the coordinator's next_prompt with this text word for word; the placeholder
// takes the number of the new revision.
constexpr const char* kWakePrompt =
    "New exact-job context revision {} arrived. Read quorvane_job_context_read and acknowledge that revision before "
    "delivering a final result.";

// Works on the fixture's one running job: `id` names it and `row` is an earlier snapshot of it,
// used here for the coordinator's id. Current values are read again through job() or rows().
class ContextRevisions : public testing::RunningJobFixture {
 protected:
  // Sets job_id itself, overwriting one in the parameters, and returns the job view from the
  // answer.
  Json add(const Json& params) {
    Json given = params;
    given["job_id"] = id;
    return call_ok(owner(), "jobs.context", given);
  }
  // Fills in job_id only when the caller gave none, so that a case can pass a missing job or an
  // empty id.
  AppError refused(const Json& params) {
    Json given = params;
    if (!given.contains("job_id")) given["job_id"] = id;
    return call_refused(owner(), "jobs.context", given);
  }
  // What a refused addition must leave as it was.
  Json trace() {
    // Gathers the job's state, context, claim and revision, the numbers of stored revisions and
    // requests, and the agents' wake-up fields. Two equal traces mean that nothing was written to
    // these; the ordering by id keeps the comparison stable.
    return Json{rows("SELECT state,context_revision,context,claimed_result,revision FROM jobs WHERE id=?1", {id}),
                rows("SELECT COUNT(*) AS n FROM job_contexts WHERE job_id=?1", {id}),
                rows("SELECT COUNT(*) AS n FROM job_requests WHERE job_id=?1", {id}),
                rows("SELECT wants_turn,next_prompt FROM agents WHERE job_id=?1 ORDER BY id", {id})};
  }
  Json coordinator_wake() {
    return rows("SELECT wants_turn,next_prompt FROM agents WHERE id=?1", {row["coordinator_id"].get<std::string>()})[0];
  }
  // The context as the user asked for it, with paths in the user's spelling. The resolved files
  // are in the context's own "files" list.
  Json requested() { return job(id)["context"]["requested"]; }
};

TEST_F(ContextRevisions, AnAdditionMakesTheNextRevisionAndWakesTheCoordinator) {
  // Puts the agents to sleep with an old prompt, so that a set wants_turn and a new prompt can
  // only come from the addition.
  sql("UPDATE agents SET wants_turn=0,next_prompt='old' WHERE job_id=?1", {id});
  Json view = add({{"request_id", "c1"}, {"text", "Also check B"}, {"files", {{{"path", "b.txt"}, {"role", "optional"}}}}});
  EXPECT_EQ(view["state"], "running");
  EXPECT_EQ(view["context_revision"], 2);
  Json context = view["context"];
  ASSERT_EQ(context["files"].size(), 1u);
  // The relative path is resolved against the repository. This test never writes b.txt, and the
  // optional entry is accepted with a null hash.
  EXPECT_EQ(context["files"][0], (Json{{"path", repo + "/b.txt"}, {"requested_path", "b.txt"}, {"role", "optional"},
                                        {"sha256", nullptr}}));
  EXPECT_EQ(context["cwd"], repo);
  ASSERT_EQ(context["requested"]["notes"].size(), 1u);
  Json note = context["requested"]["notes"][0];
  EXPECT_EQ(note["text"], "Also check B");
  EXPECT_TRUE(note["instructions"].is_null());
  EXPECT_TRUE(note["at"].is_number_integer());
  EXPECT_FALSE(context["requested"].contains("text")) << "the addition's text lives only in its note";

  Json revision = rows("SELECT request_id,context FROM job_contexts WHERE job_id=?1 AND revision=2", {id});
  ASSERT_EQ(revision.size(), 1u);
  EXPECT_EQ(revision[0]["request_id"], "c1");
  EXPECT_EQ(Json::parse(revision[0]["context"].get<std::string>()), context);
  // Only the revision number is stored as the response. The replay at the end of this test reports
  // the state "completed", so the view around it is built from the current job.
  EXPECT_EQ(rows("SELECT response FROM job_requests WHERE job_id=?1 AND kind='context' AND request_id='c1'", {id}),
            (Json{{{"response", R"({"context_revision":2})"}}}));
  EXPECT_EQ(coordinator_wake(), (Json{{"wants_turn", 1}, {"next_prompt", fmt::format(kWakePrompt, 2)}}));
  Json last = rows("SELECT kind,data FROM job_events WHERE job_id=?1 ORDER BY revision DESC LIMIT 1", {id})[0];
  EXPECT_EQ(last, (Json{{"kind", "context_added"}, {"data", {{"context_revision", 2}}}}));

  // The same request again changes nothing, also once the job has ended; other content under the key is refused.
  Json before = trace();
  EXPECT_EQ(add({{"request_id", "c1"}, {"text", "Also check B"}, {"files", {{{"path", "b.txt"}, {"role", "optional"}}}}})
                ["context_revision"],
            2);
  EXPECT_EQ(trace(), before);
  // Same key, different text: the payload is compared as well as the id.
  AppError conflict = refused({{"request_id", "c1"}, {"text", "Something else"}});
  EXPECT_EQ(conflict.code, "idempotency_conflict");
  EXPECT_EQ(conflict.message, "context request_id already has another payload");
  EXPECT_EQ(trace(), before);

  // Without a request id each call is a new revision; the worker agents are never woken.
  auto [worker, worker_turn] = job_worker(row, "w", "cap-w");
  // With no request id, or an empty one as in the next call, an id starting with "req_" is
  // generated, so identical calls would not be joined into one.
  add({{"instructions", "Be brief"}});
  add({{"request_id", ""}, {"text", "again"}});
  Json requests = rows("SELECT request_id FROM job_contexts WHERE job_id=?1 AND revision>2 ORDER BY revision", {id});
  ASSERT_EQ(requests.size(), 2u);
  for (const Json& r : requests) EXPECT_TRUE(r["request_id"].get<std::string>().starts_with("req_")) << r;
  // Notes accumulate over the revisions: one from c1 and one from each of the two calls above.
  EXPECT_EQ(requested()["notes"].size(), 3u);
  EXPECT_EQ(requested()["notes"][1]["instructions"], "Be brief");
  EXPECT_EQ(requested()["notes"][2]["text"], "again");
  EXPECT_EQ(rows("SELECT wants_turn FROM agents WHERE id=?1", {worker})[0]["wants_turn"], 0);
  // The job began at revision 1 and had three additions, so the prompt names revision 4. A later
  // addition replaces the waiting prompt.
  EXPECT_EQ(coordinator_wake()["next_prompt"], fmt::format(kWakePrompt, 4));

  // A replay under a known key is still answered after the job has ended, although a new addition
  // would then be refused with job_cancelled.
  sql("UPDATE jobs SET state='completed' WHERE id=?1", {id});
  EXPECT_EQ(add({{"request_id", "c1"}, {"text", "Also check B"}, {"files", {{{"path", "b.txt"}, {"role", "optional"}}}}})
                ["state"],
            "completed");
}

TEST_F(ContextRevisions, RefusedAdditionsLeaveNoTrace) {
  struct Case {
    Json params;
    const char* code;
    const char* message;
  };
  const std::string binding = "Context cannot change a job's repository, cwd or economy. Submit a follow-up job.";
  // A null message is not compared. The binding fields are refused for being present: a null
  // repository conflicts, and so does a cwd equal to the job's own repository.
  const Case cases[] = {
      {{{"request_id", "x"}, {"cwd", "REPO"}}, "job_binding_conflict", binding.c_str()},
      {{{"request_id", "x"}, {"repository", nullptr}}, "job_binding_conflict", binding.c_str()},
      {{{"request_id", "x"}, {"economy_id", "eco_a"}}, "job_binding_conflict", binding.c_str()},
      {{{"request_id", "r"}, {"text", "t"}}, "storage", nullptr},  // the submission's own request id
      {{{"request_id", "x"}, {"text", 3}}, "invalid", "text must be a string"},
      {{{"request_id", "x"}, {"files", {{{"path", ""}}}}}, "invalid", "path must be a nonempty string"},
      {{{"request_id", 7}}, "invalid", nullptr},
      {{{"request_id", "x"}, {"job_id", "job_missing"}}, "not_found", "job job_missing does not exist"},
      {{{"request_id", "x"}, {"job_id", ""}}, "invalid", "missing required field `job_id`"},
  };
  Json before = trace();
  for (Case c : cases) {
    // "REPO" is swapped for the real path at run time. The loop takes each case by value, so the
    // table itself stays unchanged.
    if (c.params.value("cwd", "") == "REPO") c.params["cwd"] = repo;
    AppError e = refused(c.params);
    EXPECT_EQ(e.code, c.code) << c.params;
    if (c.message) {
      EXPECT_EQ(e.message, c.message) << c.params;
    }
  }
  // One comparison after the loop covers all the refusals, since a trace left by an earlier case
  // would still be there.
  EXPECT_EQ(trace(), before);

  // The agent's own connection may not add context, even to the job that it belongs to.
  AppError agent = call_refused(harness(), "jobs.context", {{"job_id", id}, {"request_id", "x"}});
  EXPECT_EQ(agent.code, "forbidden");
  EXPECT_EQ(trace(), before);
}

TEST_F(ContextRevisions, TheJobsStateDecidesWhetherAndHowAnAdditionLands) {
  struct Case {
    const char* state;
    const char* kind;
    const char* after;  // null: refused with `code`
    const char* code;
  };
  // A job that was waiting or finalizing has made its claim and returns to running, because the
  // claim no longer fits the context. Queued and validating jobs have yet to start and keep their
  // state. Ended or cancelling jobs and tool runs refuse.
  const Case cases[] = {
      {"waiting", "agent", "running", nullptr},       {"finalizing", "agent", "running", nullptr},
      {"queued", "agent", "queued", nullptr},         {"validating", "agent", "validating", nullptr},
      {"cancelling", "agent", nullptr, "job_cancelled"}, {"failed", "agent", nullptr, "job_cancelled"},
      {"running", "tool", nullptr, "immutable_tool_run"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every round reuses the same job and plants a claim, so that an accepted addition has
    // something to clear and a refused one something to preserve.
    sql("UPDATE jobs SET state=?1,kind=?2,claimed_result='{\"status\":\"done\"}' WHERE id=?3", {c.state, c.kind, id});
    Json before = trace();
    // The keys s1 to s7 are distinct; a repeated one would be answered as a replay and never reach
    // the state check.
    auto answer = call(owner(), "jobs.context", {{"job_id", id}, {"request_id", fmt::format("s{}", ++n)}, {"text", "t"}});
    if (!c.after) {
      ASSERT_FALSE(answer) << c.state;
      EXPECT_EQ(answer.error().code, c.code) << c.state;
      EXPECT_EQ(trace(), before) << c.state;
      continue;
    }
    ASSERT_TRUE(answer) << c.state << ": " << answer.error().message;
    EXPECT_EQ((*answer)["state"], c.after);
    // The claim answered an older context, so an accepted addition drops it whatever state the job
    // was in.
    EXPECT_TRUE((*answer)["claimed_result"].is_null()) << c.state;
  }
  // The last case leaves the job marked as a tool run, so its kind is set back.
  sql("UPDATE jobs SET kind='agent' WHERE id=?1", {id});
}

TEST_F(ContextRevisions, FilesNamingTheSameExistingFileReplaceEachOtherInPlace) {
  {
    // The enclosing block closes both streams, which flushes the files to disk before the requests
    // look at them.
    std::ofstream(repo + "/a.txt") << "a";
    std::ofstream(repo + "/c.txt") << "c";
  }
  std::string link = home.file("link");  // a link to the repository
  add({{"request_id", "f1"}, {"files", {{{"path", "a.txt"}}, {{"path", "c.txt"}}}}});
  add({{"request_id", "f2"},
       {"files", {{{"path", link + "/a.txt"}, {"role", "optional"}}, {{"path", "new.txt"}}, {{"path", "c.txt/"}}}}});
  Json files = requested()["files"];
  // The path through the link and "c.txt/" are recognised as the files already listed, so each
  // replaces its entry in place, taking over the new spelling and role. The file new.txt does not
  // exist, matches nothing and goes to the end, although it was sent before "c.txt/".
  EXPECT_EQ(files, (Json{{{"path", link + "/a.txt"}, {"role", "optional"}}, {{"path", "c.txt/"}}, {{"path", "new.txt"}}}));
  Json stored = job(id)["context"]["files"];
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0]["role"], "optional");
  EXPECT_EQ(stored[2]["path"], repo + "/new.txt");
  // Each addition leaves a note, even one that brought only files and no text.
  EXPECT_EQ(requested()["notes"].size(), 2u);
}

TEST_F(ContextRevisions, AnAnsweredQuestionIsARevisionOfItsJobInTheAnswersTransaction) {
  // The function takes the caller's open connection, so its revision commits or rolls back
  // together with whatever else the transaction writes.
  auto answer = [&](const std::string& question, const std::string& text) {
    return store->write_transaction([&](Conn& c) { return add_question_answer_to_job(c, id, question, text); });
  };
  ASSERT_TRUE(answer("q_1", "use B"));
  Json revision = rows("SELECT revision,request_id FROM job_contexts WHERE job_id=?1 ORDER BY revision DESC LIMIT 1", {id});
  // The request id is derived from the question's id, here q_1, which gives each question its own
  // key among the job's revisions.
  EXPECT_EQ(revision[0], (Json{{"revision", 2}, {"request_id", "question-answer:q_1"}}));
  EXPECT_EQ(requested()["notes"][0]["text"], "Answer to question q_1: use B");
  EXPECT_EQ(coordinator_wake()["next_prompt"], fmt::format(kWakePrompt, 2));

  // For an ended job the function returns an error instead of a revision, which lets the calling
  // transaction fail as a whole.
  sql("UPDATE jobs SET state='cancelled' WHERE id=?1", {id});
  auto ended = answer("q_2", "too late");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "job_cancelled");
  EXPECT_EQ(ended.error().message, "The exact job generation is not live.");
}

TEST_F(ContextRevisions, TheUsersAnswerToAJobAgentsQuestionIsANewRevision) {
  const std::string agent = row["coordinator_id"];
  // The question is tied to the job only through its agent, the coordinator; the answer has to
  // find the job from there.
  sql("INSERT INTO questions(id,economy_id,agent_id,kind,text,created_at) VALUES('q_a',?1,?2,'ask','Which file?',1)",
      {economy, agent});
  call_ok(owner(), "question.answer", {{"question_id", "q_a"}, {"answer", "b.txt"}});
  EXPECT_EQ(rows("SELECT state FROM questions WHERE id='q_a'")[0]["state"], "answered");
  Json revision = rows("SELECT revision,request_id FROM job_contexts WHERE job_id=?1 ORDER BY revision DESC LIMIT 1", {id});
  // The same derived key and note text as in the direct call above show that question.answer takes
  // the same path.
  EXPECT_EQ(revision[0], (Json{{"revision", 2}, {"request_id", "question-answer:q_a"}}));
  EXPECT_EQ(requested()["notes"][0]["text"], "Answer to question q_a: b.txt");

  // An agent of an ended job: the answer fails and the question stays open.
  sql("INSERT INTO questions(id,economy_id,agent_id,kind,text,created_at) VALUES('q_b',?1,?2,'ask','More?',1)",
      {economy, agent});
  sql("UPDATE jobs SET state='failed' WHERE id=?1", {id});
  AppError ended = call_refused(owner(), "question.answer", {{"question_id", "q_b"}, {"answer", "no"}});
  EXPECT_EQ(ended.code, "job_cancelled");
  // Marking the question answered and adding the revision succeed or fail together, so the refusal
  // leaves the question open.
  EXPECT_EQ(rows("SELECT state FROM questions WHERE id='q_b'")[0]["state"], "open");
}

}  // namespace
}  // namespace quorvane
