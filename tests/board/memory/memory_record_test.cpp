// Recording shared memory through the RPC methods: kinds and statuses, the contribution each entry
// becomes, its relations, supersession and the refusals, over a real store.

#include <gtest/gtest.h>

#include "board/memory/memory_fixture.h"
#include "board/memory/memory_record.h"
#include "util/hash.h"

namespace quorvane {
namespace {

// Records entries as the owner, as the worker or by a direct call, then reads back the tables a
// call writes: memory, its search index, contributions, versions, authors, edges and events. Most
// calls go through record(), which picks the method by caller; record_memory runs inside write()
// where the entry's economy is a second or an absent one. A refused or failed call must leave no
// rows, so those tests end by finding tables empty.
class MemoryRecordTest : public testing::MemoryFixture {};

TEST_F(MemoryRecordTest, EachKindStoresItsStatusAndContributionStatus) {
  // The fields after params are what the call should store. A given status is kept for knowledge
  // (confirmed) and life (archived), while working_tool, failed_attempt and observation set their
  // own, overruling broken, fine and stale. The contribution status follows the kind here:
  // knowledge stays draft even when confirmed. A kind that is not a string, such as 7, counts as
  // not given and becomes knowledge.
  struct Case {
    Json params;
    std::string kind, status, contribution_status;
  } cases[] = {
      {{}, "knowledge", "reported", "draft"},
      {{{"status", "confirmed"}}, "knowledge", "confirmed", "draft"},
      {{{"kind", "working_tool"}, {"status", "broken"}}, "working_tool", "verified_working", "working"},
      {{{"kind", "failed_attempt"}, {"status", "fine"}}, "failed_attempt", "failed", "broken"},
      {{{"kind", "untested_idea"}}, "untested_idea", "untested", "untested"},
      {{{"kind", "superseded"}}, "superseded", "superseded", "deprecated"},
      {{{"kind", "life"}, {"status", "archived"}}, "life", "archived", "draft"},
      {{{"kind", "discussion"}}, "discussion", "reported", "draft"},
      {{{"kind", "observation"}, {"status", "stale"}}, "observation", "time_sensitive", "draft"},
      {{{"kind", 7}}, "knowledge", "reported", "draft"},
  };
  // Taken by reference because title and body are added to each case here, so that the kind and
  // the status are all that vary.
  for (Case& c : cases) {
    c.params["title"] = "T";
    c.params["body"] = "B";
    Json reply = record(owner(), c.params);
    EXPECT_EQ(reply["kind"], c.kind) << c.params;
    EXPECT_EQ(reply["status"], c.status) << c.params;
    EXPECT_EQ(reply["note"], "Shared with every agent in this economy. Authorship recorded automatically.");
    EXPECT_EQ(memory_row(reply)["status"], c.status) << c.params;
    EXPECT_EQ(contribution_row(reply)["status"], c.contribution_status) << c.params;
  }
}

TEST_F(MemoryRecordTest, RefusalsComeInOrderAndRecordNothing) {
  const std::string kinds =
      "kind must be one of working_tool, knowledge, failed_attempt, untested_idea, superseded, life, discussion, "
      "observation";
  // The order is kind, title, body: the first case lacks both texts too but is refused for its
  // kind. Kinds are case-sensitive, and an empty title or a body that is not a string counts as
  // missing.
  struct Case {
    Json params;
    std::string message;
  } cases[] = {
      {{{"kind", "rumour"}}, kinds},
      {{{"kind", "Knowledge"}, {"title", "t"}, {"body", "b"}}, kinds},
      {{{"body", "b"}}, "missing required field `title`"},
      {{{"title", ""}, {"body", "b"}}, "missing required field `title`"},
      {{{"title", "t"}}, "missing required field `body`"},
      {{{"title", "t"}, {"body", 3}}, "missing required field `body`"},
  };
  for (const Case& c : cases) {
    AppError e = call_refused(worker(), "quorvane_memory_record", c.params);
    EXPECT_EQ(e.code, "invalid") << c.params;
    EXPECT_EQ(e.message, c.message) << c.params;
  }
  // The input is valid here, so the ended turn is the sole cause. This comes last because the
  // worker's calls are refused from here on.
  sql("UPDATE turns SET status='completed' WHERE id='turn_worker'");
  EXPECT_EQ(call_refused(worker(), "quorvane_memory_record", {{"title", "t"}, {"body", "b"}}).code,
            "turn_not_running");
  EXPECT_TRUE(rows("SELECT id FROM memory").empty());
  EXPECT_TRUE(rows("SELECT id FROM contributions").empty());
  // The search index is a table of its own, so a stray row there would not show in the two checks
  // above.
  EXPECT_TRUE(rows("SELECT memory_id FROM memory_fts").empty());
}

TEST_F(MemoryRecordTest, AnAgentsEntryIsItsContributionWithRelationsAndEvent) {
  // The areas text is split at commas, trimmed and lower-cased; the blank part goes and the repeat
  // stays, giving parsing, i/o, parsing. observed_at arrives as text and is stored as a number.
  Json reply = record(worker(), {{"kind", "working_tool"},
                                 {"title", "CSV splitter"},
                                 {"body", "Use ctb_tool with --fast"},
                                 {"areas", " Parsing,, I/O ,parsing "},
                                 {"refs", {"ctb_tool", "notes", 5, "ctb"}},
                                 {"observed_at", "1700000000000"},
                                 {"turn_id", "turn_someone_else"}});
  std::string id = reply["memory_id"];
  EXPECT_TRUE(id.starts_with("mem_")) << id;
  Json row = memory_row(reply);
  EXPECT_EQ(row["economy_id"], "eco_a");
  EXPECT_EQ(row["workspace_id"], "ws_a");
  EXPECT_EQ(row["agent_id"], "ag_worker");
  EXPECT_EQ(row["areas"], Json({"parsing", "i/o", "parsing"}));
  EXPECT_EQ(row["refs"], Json({"ctb_tool", "notes", 5, "ctb"}));
  EXPECT_EQ(row["observed_at"], 1700000000000);
  EXPECT_EQ(row["contribution_id"], reply["contribution_id"]);
  EXPECT_EQ(rows("SELECT areas FROM memory_fts WHERE memory_id=?1", {id})[0]["areas"], "parsing i/o parsing");

  Json contribution = contribution_row(reply);
  EXPECT_EQ(contribution["kind"], "memory");
  EXPECT_EQ(contribution["name"], "CSV splitter");
  EXPECT_EQ(contribution["path"], "memory/" + id);
  Json version =
      rows("SELECT * FROM versions WHERE contribution_id=?1", {reply["contribution_id"].get<std::string>()})[0];
  // The hash covers the title, a line feed and the body, so a new title alone changes it.
  EXPECT_EQ(version["content_hash"], sha256_hex("CSV splitter\nUse ctb_tool with --fast"));
  EXPECT_EQ(version["turn_id"], "turn_worker");  // an agent's entry is always its own turn's work
  EXPECT_EQ(rows("SELECT agent_id, kind FROM version_authors WHERE version_id=?1", {version["id"].get<std::string>()}),
            Json::parse(R"([{"agent_id":"ag_worker","kind":"direct"}])"));

  // A repeated area raises the weight of one edge instead of adding a second, so parsing has
  // weight 2 from both the entry and the agent. Of the four refs just ctb_tool becomes an about
  // edge; notes, 5 and the bare ctb are kept in the row but link to nothing.
  EXPECT_EQ(rows("SELECT from_kind, rel, to_kind, to_id, weight FROM edges WHERE from_id IN (?1,'ag_worker') AND rel "
                 "IN ('in_area','explores','about') ORDER BY rel, to_id",
                 {id}),
            Json::parse(R"([{"from_kind":"memory","rel":"about","to_kind":"contribution","to_id":"ctb_tool","weight":1},
              {"from_kind":"agent","rel":"explores","to_kind":"area","to_id":"i/o","weight":1},
              {"from_kind":"agent","rel":"explores","to_kind":"area","to_id":"parsing","weight":2},
              {"from_kind":"memory","rel":"in_area","to_kind":"area","to_id":"i/o","weight":1},
              {"from_kind":"memory","rel":"in_area","to_kind":"area","to_id":"parsing","weight":2}])"));
  Json event = rows("SELECT agent_id, subject, data FROM events WHERE kind='memory.recorded'")[0];
  EXPECT_EQ(event["agent_id"], "ag_worker");
  EXPECT_EQ(event["subject"], id);
  EXPECT_EQ(event["data"],
            (Json{{"kind", "working_tool"}, {"title", "CSV splitter"}, {"areas", {"parsing", "i/o", "parsing"}}}));

  // No key: the same call again is a second entry with its own contribution.
  Json again = record(worker(), {{"title", "CSV splitter"}, {"body", "Use ctb_tool with --fast"}});
  EXPECT_NE(again["memory_id"], reply["memory_id"]);
  EXPECT_NE(again["contribution_id"], reply["contribution_id"]);
  EXPECT_EQ(rows("SELECT id FROM memory").size(), 2u);
}

TEST_F(MemoryRecordTest, TheOwnersEntryHasNoAgentAndAnUnresolvedAuthor) {
  // In a list of areas, what is not text is dropped: 4 goes, Ops and QA are lower-cased. A lone
  // string in refs is stored as it is and makes no edge. The body is one character over the 300
  // that the description keeps.
  Json reply = record(owner(), {{"title", "Owner note"},
                                {"body", std::string(301, 'x')},
                                {"areas", {"Ops", 4, "QA"}},
                                {"refs", "ctb_single"},
                                {"turn_id", "turn_worker"}});
  Json row = memory_row(reply);
  EXPECT_EQ(row["agent_id"], nullptr);
  EXPECT_EQ(row["areas"], Json({"ops", "qa"}));
  EXPECT_EQ(row["refs"], "ctb_single");
  EXPECT_EQ(contribution_row(reply)["description"], std::string(300, 'x') + "\u2026");
  Json version = rows("SELECT id, turn_id, size FROM versions WHERE contribution_id=?1",
                      {reply["contribution_id"].get<std::string>()})[0];
  EXPECT_EQ(version["turn_id"], "turn_worker");  // the owner's turn_id passes through
  // The size counts the body alone, without the title that the hash covers.
  EXPECT_EQ(version["size"], 301);
  Json author = rows("SELECT agent_id FROM version_authors WHERE version_id=?1", {version["id"].get<std::string>()});
  // The version still gets an author row, with unresolved in place of an agent, while the memory
  // row and the event hold null.
  EXPECT_EQ(author[0]["agent_id"], "unresolved");
  EXPECT_TRUE(rows("SELECT 1 FROM edges WHERE rel IN ('explores','about')").empty());
  EXPECT_EQ(rows("SELECT agent_id FROM events WHERE kind='memory.recorded'")[0]["agent_id"], nullptr);

  // A cut never splits a character: "é" straddles byte 300.
  Json cut = record(owner(), {{"title", "t"}, {"body", std::string(299, 'y') + "\u00e9tail"}});
  EXPECT_EQ(contribution_row(cut)["description"], std::string(299, 'y') + "\u2026");
}

TEST_F(MemoryRecordTest, SupersedingMarksTheOldEntryInItsOwnEconomyOnly) {
  add_economy("eco_b", "ws_b", "beta", 11);
  auto foreign = write([](Conn& c) {
    return record_memory(c, "eco_b", std::nullopt, Json{{"title", "Other"}, {"body", "b"}});
  });
  ASSERT_TRUE(foreign) << foreign.error().message;
  Json a = record(owner(), {{"title", "Parser uses regex"}, {"body", "slow parser"}, {"economy", "eco_a"}});
  // The worker replaces an entry of the owner: superseding asks for the same economy, not the same
  // author.
  Json b = record(worker(), {{"title", "Parser uses a state machine"},
                             {"body", "fast parser"},
                             {"supersedes", a["memory_id"]}});
  Json old = memory_row(a);
  EXPECT_EQ(old["status"], "superseded");
  EXPECT_EQ(old["superseded_by"], b["memory_id"]);
  EXPECT_EQ(contribution_row(a)["status"], "deprecated");
  EXPECT_EQ(memory_row(b)["status"], "reported");

  // Both entries match parser, and the superseded one is hidden unless asked for. The flag must be
  // a JSON boolean: given as the text true it has no effect, and one result remains.
  EXPECT_EQ(ids_of(search(owner(), {{"query", "parser"}, {"economy", "eco_a"}})), Json({b["memory_id"]}));
  Json with_old = search(owner(), {{"query", "parser"}, {"economy", "eco_a"}, {"include_superseded", true}});
  EXPECT_EQ(with_old["memories"].size(), 2u);
  Json text_flag = search(owner(), {{"query", "parser"}, {"economy", "eco_a"}, {"include_superseded", "true"}});
  EXPECT_EQ(text_flag["memories"].size(), 1u);

  // An id from another economy is neither refused nor followed: the new entry is recorded and the
  // foreign one keeps its status.
  Json c =
      record(owner(), {{"title", "t"}, {"body", "b"}, {"economy", "eco_a"}, {"supersedes", (*foreign)["memory_id"]}});
  EXPECT_TRUE(c.is_object());
  Json untouched = rows("SELECT status, superseded_by FROM memory WHERE id=?1",
                        {(*foreign)["memory_id"].get<std::string>()})[0];
  EXPECT_EQ(untouched, (Json{{"status", "reported"}, {"superseded_by", nullptr}}));
  // An id that does not exist is passed over as well; record() expects the call to succeed.
  record(owner(), {{"title", "t2"}, {"body", "b"}, {"economy", "eco_a"}, {"supersedes", "mem_missing"}});
}

TEST_F(MemoryRecordTest, AFailureLeavesNoContributionBehind) {
  // An economy without a row fails at the workspace lookup: nothing of the call remains.
  auto failed = write([](Conn& c) {
    // Title and body are valid, so the missing economy is what makes this call fail.
    return record_memory(c, "eco_missing", std::nullopt, Json{{"title", "t"}, {"body", "b"}});
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "storage");
  EXPECT_TRUE(rows("SELECT id FROM contributions").empty());
}

}  // namespace
}  // namespace quorvane
