/*
 * Records contribution versions through the fixture's write() and reads back the contribution,
 * version, author, edge and event rows they leave. Tests build a VersionInput with input(), change
 * single fields such as parents or economy_id, and pass it to recorded() when success is expected
 * or record() when the error matters. The order of recordings within a test is part of its setup:
 * change kind, sequence number, parent and inherited authors follow from what is already stored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include <nlohmann/json.hpp>

#include "capabilities/authorship/versions.h"
#include "support/store_fixture.h"
#include "util/hash.h"

namespace quorvane {
namespace {

struct VersionsTest : testing::StoreTest {
  // input() targets the first economy. Tests switch economy_id to the second to check that content
  // and lineage are looked up within one economy.
  std::string economy, other_economy;
  void SetUp() override {
    auto made = write([&](Conn& c) -> Result<void> {
      auto a = testing::create_test_economy(c, "one", "o");
      if (!a) return fail(a.error());
      auto b = testing::create_test_economy(c, "two", "o");
      if (!b) return fail(b.error());
      economy = a->id;
      other_economy = b->id;
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
  }
  VersionInput input(const std::string& path, const std::string& content, const std::string& agent) {
    // The path is pushed before the agent, so after both pushes the path is second to last in
    // texts and the agent is last. Name and path thus get the same string.
    hashes.push_back(sha256_hex(content));
    refs.push_back("object:" + hashes.back());
    texts.push_back(path);
    texts.push_back(agent);
    VersionInput in;
    in.economy_id = economy;
    in.kind = "document";
    in.name = texts[texts.size() - 2];
    in.path = texts[texts.size() - 2];
    in.content_hash = hashes.back();
    in.content_ref = refs.back();
    in.agent_id = texts.back();
    in.status = "draft";
    in.size = static_cast<int64_t>(content.size());
    in.turn_id = "turn_1";
    return in;
  }
  // The raw Result lets refusal tests inspect the error. By default nothing is forced, so content
  // equal to the current version does not make a new one.
  Result<RecordedVersion> record(const VersionInput& in, bool force = false,
                                 std::optional<VersionLineage> lineage = std::nullopt) {
    return write([&](Conn& c) { return record_contribution_version(c, in, force, lineage); });
  }
  RecordedVersion recorded(const VersionInput& in, bool force = false,
                           std::optional<VersionLineage> lineage = std::nullopt) {
    // An ASSERT cannot be used in a function that returns a value, so a failure is noted with
    // EXPECT and an empty RecordedVersion is handed back.
    auto r = record(in, force, lineage);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(RecordedVersion{});
  }
  // agent:kind:share, sorted.
  std::vector<std::string> authors(const std::string& version_id) {
    std::vector<std::string> out;
    // std::to_string prints six decimals, so a share of 1 becomes "1.000000" and is cut to "1.0",
    // and the copier's 0 becomes "0.0".
    for (const auto& r : rows("SELECT agent_id,kind,share FROM version_authors WHERE version_id=?1", {version_id}))
      out.push_back(r["agent_id"].get<std::string>() + ":" + r["kind"].get<std::string>() + ":" +
                    std::to_string(r["share"].get<double>()).substr(0, 3));
    std::sort(out.begin(), out.end());
    return out;
  }
  // from rel to (weight), sorted.
  std::vector<std::string> edges() {
    std::vector<std::string> out;
    // Other relations are filtered out, so a whole-list comparison concerns these four alone. The
    // weight is left out of the strings; a test that needs it queries it directly.
    for (const auto& r : rows("SELECT from_id,rel,to_id,weight FROM edges WHERE rel IN "
                              "('built','changed','copied_from','derived_from')"))
      out.push_back(r["from_id"].get<std::string>() + " " + r["rel"].get<std::string>() + " " +
                    r["to_id"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
  // at(0) throws when the id has no row, which fails the test instead of reading past an empty
  // result.
  Json version(const std::string& id) { return rows("SELECT * FROM versions WHERE id=?1", {id}).at(0); }
  Json contribution(const std::string& id) { return rows("SELECT * FROM contributions WHERE id=?1", {id}).at(0); }
  // Appending to a deque leaves references to its existing elements valid, so strings from earlier
  // inputs stay in place while later ones are built.
  std::deque<std::string> hashes, refs, texts;
};

TEST_F(VersionsTest, AFirstVersionCreatesTheContributionWithItsAuthorEdgeAndEvent) {
  auto v = recorded(input("agents/ag_a/notes.md", "hello", "ag_a"));
  EXPECT_TRUE(v.created);
  EXPECT_TRUE(v.contribution_id.starts_with("ctb_"));
  EXPECT_TRUE(v.version_id.starts_with("ver_"));
  Json row = contribution(v.contribution_id);
  EXPECT_EQ(row["status"], "draft");
  EXPECT_EQ(row["origin"], "created");
  EXPECT_TRUE(row["forked_from"].is_null());
  EXPECT_EQ(row["current_version"], v.version_id);
  EXPECT_EQ(row["name"], "agents/ag_a/notes.md");
  Json ver = version(v.version_id);
  EXPECT_EQ(ver["seq"], 1);
  EXPECT_EQ(ver["change_kind"], "create");
  EXPECT_TRUE(ver["parent_version"].is_null());
  EXPECT_EQ(ver["content_ref"], "object:" + sha256_hex("hello"));
  EXPECT_EQ(ver["size"], 5);
  EXPECT_EQ(ver["turn_id"], "turn_1");
  EXPECT_EQ(authors(v.version_id), (std::vector<std::string>{"ag_a:direct:1.0"}));
  // The edge points at the contribution, not at the version.
  EXPECT_EQ(edges(), (std::vector<std::string>{"ag_a built " + v.contribution_id}));
  auto announced = events({"contribution.version"});
  ASSERT_EQ(announced.size(), 1u);
  // The version row keeps the sequence number of the event that announced it, so either can be
  // found from the other.
  EXPECT_EQ(ver["event_seq"], announced[0]["seq"]);
  EXPECT_EQ(announced[0]["subject"], v.contribution_id);
  EXPECT_EQ(announced[0]["agent_id"], "ag_a");
  // Comparing the whole object also fails when the event gains a field, not just when one is
  // wrong.
  EXPECT_EQ(announced[0]["data"], (Json{{"version_id", v.version_id},
                                        {"seq", 1},
                                        {"name", "agents/ag_a/notes.md"},
                                        {"kind", "document"},
                                        {"path", "agents/ag_a/notes.md"},
                                        {"change_kind", "create"},
                                        {"hash", sha256_hex("hello")},
                                        {"turn_id", "turn_1"}}));
  // The content is "hello", so this search hit has to come from the name or path.
  EXPECT_EQ(rows("SELECT contribution_id FROM contrib_fts WHERE contrib_fts MATCH 'notes'").size(), 1u);
}

TEST_F(VersionsTest, EqualContentIsAnsweredUnlessForcedAndNewContentCarriesEarlierAuthors) {
  auto first = recorded(input("report.md", "v1", "ag_a"));
  auto updated_at = contribution(first.contribution_id)["updated_at"];
  // Taken as a baseline: the repeat below must add no event and leave updated_at alone, even
  // though a different agent sends it.
  auto seen = events().size();

  auto same = recorded(input("report.md", "v1", "ag_b"));
  EXPECT_EQ(same.version_id, first.version_id);
  EXPECT_FALSE(same.created);
  EXPECT_EQ(events().size(), seen);
  EXPECT_EQ(contribution(first.contribution_id)["updated_at"], updated_at);

  auto second = recorded(input("report.md", "v2", "ag_b"));
  // created speaks of the contribution, so it is false here although a new version row was
  // written.
  EXPECT_FALSE(second.created);
  Json ver = version(second.version_id);
  EXPECT_EQ(ver["seq"], 2);
  EXPECT_EQ(ver["change_kind"], "update");
  EXPECT_EQ(ver["parent_version"], first.version_id);
  // The direct author of the parent version becomes an inherited one, and the agent who made the
  // change is direct.
  EXPECT_EQ(authors(second.version_id), (std::vector<std::string>{"ag_a:inherited:1.0", "ag_b:direct:1.0"}));

  // Publication of unchanged content is still a version; the publisher is not its own inheritor.
  auto published = write([&](Conn& c) { return record_published_version(c, input("report.md", "v2", "ag_a"), std::nullopt); });
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ(version(published->version_id)["seq"], 3);
  EXPECT_EQ(version(published->version_id)["change_kind"], "update");
  // ag_a was an inherited author of version 2 and now publishes. It gets one direct row instead of
  // two, while ag_b moves from direct to inherited.
  EXPECT_EQ(authors(published->version_id), (std::vector<std::string>{"ag_a:direct:1.0", "ag_b:inherited:1.0"}));

  // Reverting to older content is a new version too.
  auto reverted = recorded(input("report.md", "v1", "ag_a"));
  // "v1" equals version 1, but the current version holds "v2". Equality is judged against the
  // current version, so the old text becomes version 4.
  EXPECT_EQ(version(reverted.version_id)["seq"], 4);
  EXPECT_EQ(version(reverted.version_id)["change_kind"], "update");
  EXPECT_EQ(edges(), (std::vector<std::string>{"ag_a built " + first.contribution_id,
                                                "ag_a changed " + first.contribution_id,
                                                "ag_b changed " + first.contribution_id}));
  // Repeated changes by one agent share an edge and raise its weight: ag_a published version 3 and
  // recorded version 4, which gives 2.
  EXPECT_EQ(rows("SELECT weight FROM edges WHERE from_id='ag_a' AND rel='changed'").at(0)["weight"], 2.0);
}

TEST_F(VersionsTest, ContentOfAnotherPathIsACopyWithTheSourcesAuthorsAndTheCopierAtNoShare) {
  auto source = recorded(input("a.md", "shared text", "ag_a"));
  auto update = recorded(input("a.md", "shared text v2", "ag_b"));
  auto parents = input("b.md", "shared text v2", "ag_c");
  // The declared parent is the first version of a.md, while the text equals its second. The checks
  // below show that the content match decides the parent.
  parents.parents = {source.version_id};
  auto copy = recorded(parents);
  EXPECT_TRUE(copy.created);
  Json row = contribution(copy.contribution_id);
  EXPECT_EQ(row["origin"], "copied");
  EXPECT_EQ(row["forked_from"], source.contribution_id);
  Json ver = version(copy.version_id);
  EXPECT_EQ(ver["change_kind"], "copy");
  EXPECT_EQ(ver["parent_version"], update.version_id);
  // A copy keeps the kinds of the source version's authors: ag_b stays direct and ag_a inherited.
  // The agent who copied is listed with share 0, so copying earns no authorship.
  EXPECT_EQ(authors(copy.version_id),
            (std::vector<std::string>{"ag_a:inherited:1.0", "ag_b:direct:1.0", "ag_c:copier:0.0"}));
  auto all = edges();
  EXPECT_NE(std::find(all.begin(), all.end(), copy.contribution_id + " copied_from " + source.contribution_id), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "ag_c built " + copy.contribution_id), all.end());
  // Being a copy is expressed by copied_from; the explicit parents list adds no derived_from edge
  // here.
  EXPECT_TRUE(rows("SELECT 1 FROM edges WHERE rel='derived_from'").empty());

  // Equal content in another economy is no copy.
  auto elsewhere = input("c.md", "shared text", "ag_x");
  // The same text exists in the first economy, so only the changed economy_id can make this a
  // creation.
  elsewhere.economy_id = other_economy;
  auto fresh = recorded(elsewhere);
  EXPECT_EQ(version(fresh.version_id)["change_kind"], "create");
  EXPECT_EQ(contribution(fresh.contribution_id)["origin"], "created");
}

TEST_F(VersionsTest, LineageAndParentsAddInheritedAuthorsOnceAndDerivedEdges) {
  auto p1 = recorded(input("p1.md", "one", "ag_a"));
  auto p2 = recorded(input("p2.md", "two", "ag_b"));
  auto p2b = recorded(input("p2.md", "two b", "ag_a"));  // authors ag_a direct, ag_b inherited
  auto u = recorded(input("u.md", "unresolved work", std::string(kUnresolvedAuthor)));
  auto child = input("child.md", "derived", "ag_c");
  // Four kinds of parent: a version id, a contribution id, an id that matches nothing and a
  // version by the unresolved author. The contribution id stands for its current version, so p2
  // leads to p2b, and the unknown id is passed over without an error.
  child.parents = {p1.version_id, p2.contribution_id, "ver_nothing", u.version_id};
  auto v = recorded(child);
  // ag_a is an author of both p1 and p2b but gets one inherited row. The unresolved author of u is
  // not carried over, though the edge to u is still drawn.
  EXPECT_EQ(authors(v.version_id), (std::vector<std::string>{"ag_a:inherited:1.0", "ag_b:inherited:1.0", "ag_c:direct:1.0"}));
  auto all = edges();
  // Derivation is recorded twice, between the contributions and between the exact versions.
  for (const auto& expected :
       {v.contribution_id + " derived_from " + p1.contribution_id, v.version_id + " derived_from " + p1.version_id,
        v.contribution_id + " derived_from " + p2.contribution_id, v.version_id + " derived_from " + p2b.version_id,
        v.version_id + " derived_from " + u.version_id})
    EXPECT_NE(std::find(all.begin(), all.end(), expected), all.end()) << expected;

  // A lineage that only derives adds its authors; a copying lineage makes a copy of that version.
  auto derived = recorded(input("lineage.md", "new words", "ag_d"), true, VersionLineage{p2b.version_id, false});
  // With the lineage flag false, both authors of p2b arrive as inherited, including ag_a, who is
  // direct there.
  EXPECT_EQ(authors(derived.version_id),
            (std::vector<std::string>{"ag_a:inherited:1.0", "ag_b:inherited:1.0", "ag_d:direct:1.0"}));
  EXPECT_EQ(version(derived.version_id)["change_kind"], "create");
  // The text differs from p1's, so the true flag alone makes this a copy. ag_a therefore stays
  // direct and ag_d is the copier.
  auto copied = recorded(input("copied.md", "other words", "ag_d"), true, VersionLineage{p1.version_id, true});
  EXPECT_EQ(version(copied.version_id)["change_kind"], "copy");
  EXPECT_EQ(authors(copied.version_id), (std::vector<std::string>{"ag_a:direct:1.0", "ag_d:copier:0.0"}));
}

TEST_F(VersionsTest, UnresolvedWorkGetsNoEdgeAndIsNeverInherited) {
  auto v1 = recorded(input("shared/artifacts/n.txt", "a", std::string(kUnresolvedAuthor)));
  EXPECT_EQ(authors(v1.version_id), (std::vector<std::string>{"unresolved:direct:1.0"}));
  // The unresolved author has an author row but no "built" edge, even though the contribution is
  // new.
  EXPECT_TRUE(edges().empty());
  auto v2 = recorded(input("shared/artifacts/n.txt", "b", "ag_a"));
  // Normal inheritance would add the first version's author here; the unresolved one is dropped,
  // so ag_a stands alone.
  EXPECT_EQ(authors(v2.version_id), (std::vector<std::string>{"ag_a:direct:1.0"}));
}

TEST_F(VersionsTest, AContributionWithoutAVersionGetsACreateAndAChangedEdge) {
  // The contribution is inserted by hand because recording would also write a version. Its path
  // equals the path recorded below, and that is enough to find it although its kind and name
  // differ from the input's.
  ASSERT_TRUE(write([&](Conn& c) {
    return execute(c,
                   "INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,created_at,updated_at) "
                   "SELECT 'ctb_empty',id,workspace_id,'tool','t','tools/t',1,1 FROM economies WHERE id=?1",
                   {economy});
  }));
  auto v = recorded(input("tools/t", "code", "ag_a"));
  EXPECT_FALSE(v.created);
  EXPECT_EQ(v.contribution_id, "ctb_empty");
  // The change kind follows from the lack of an earlier version, while the edge follows from the
  // contribution already existing. That is why a "create" goes with a "changed" edge.
  EXPECT_EQ(version(v.version_id)["change_kind"], "create");
  EXPECT_TRUE(version(v.version_id)["parent_version"].is_null());
  EXPECT_EQ(edges(), (std::vector<std::string>{"ag_a changed ctb_empty"}));
}

TEST_F(VersionsTest, RefusalsWriteNothing) {
  auto kept = recorded(input("kept.md", "kept", "ag_a"));
  auto foreign = input("f.md", "foreign", "ag_x");
  foreign.economy_id = other_economy;
  // The version used as lineage really exists, so the refusal below can come only from its being
  // in another economy.
  auto other = recorded(foreign);
  // Counted after the two valid recordings, so any later difference would come from a refused or
  // repeated call.
  auto seen = events().size();

  auto lineage = record(input("new.md", "brand new", "ag_a"), false, VersionLineage{other.version_id, false});
  ASSERT_FALSE(lineage);
  EXPECT_EQ(lineage.error().code, "lineage_not_found");
  EXPECT_EQ(lineage.error().message, "The verified source version is not in this economy");
  // Unforced equal content answers before the lineage is looked at.
  auto equal = record(input("kept.md", "kept", "ag_a"), false, VersionLineage{other.version_id, true});
  ASSERT_TRUE(equal);
  EXPECT_EQ(equal->version_id, kept.version_id);

  auto missing = input("m.md", "m", "ag_a");
  // An economy id without a row surfaces as the storage layer's own error, not as a code specific
  // to versions.
  missing.economy_id = "eco_missing";
  auto refused = record(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "storage");
  EXPECT_EQ(refused.error().message, "Query returned no rows");
  EXPECT_EQ(events().size(), seen);
  // The event count would not reveal a contribution row written before the failure, so the table
  // is checked too.
  EXPECT_TRUE(rows("SELECT 1 FROM contributions WHERE path IN ('new.md','m.md')").empty());
}

}  // namespace
}  // namespace quorvane
