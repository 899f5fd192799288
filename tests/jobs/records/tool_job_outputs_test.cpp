/*
 * Checks how validate_declared_outputs splits a job's declared file entries into observed outputs
 * and failures. The fixture puts real files, a folder, a link and a private token on disk, because
 * the outcome depends on what each path resolves to. One test follows an accepted entry through to
 * its hash and provenance. The other sends a batch of bad entries with a good one at the end and
 * pairs failures with entries by position.
 */
#include "jobs/records/tool_job_outputs.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/store_fixture.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class ToolJobOutputs : public testing::StoreTest {
 protected:
  void SetUp() override {
    // Canonical from the start, so that path and canonical_path agree in the good entries even
    // when the temp directory is itself reached through a link.
    base = fs::canonical(home.path()).string() + "/work";
    fs::create_directories(base + "/folder");
    std::ofstream(base + "/out.txt") << "hello";
    std::ofstream(base + "/other.txt") << "other";
    fs::create_symlink(base + "/out.txt", base + "/link");
    std::ofstream(fs::canonical(data_dir()).string() + "/token") << "secret";
  }
  static Json output(const std::string& path, const std::string& canonical) {
    return {{"path", path}, {"canonical_path", canonical}, {"role", "output"}, {"requested_path", "r"}};
  }
  // The argument where picks which of the two places holds the list. With "binding",
  // validated_context stays null and the list has to be found in the binding; by default the null
  // validated_context becomes an object on first subscript and binding.files stays null.
  Json job(const Json& files, const char* where = "validated_context") {
    Json j = {{"id", "job_1"},
              {"generation", 2},
              {"context_revision", 1},
              {"prepared", {{"tool_id", "tool_1"}, {"version_id", "ver_1"}}},
              {"binding", {{"files", nullptr}}},
              {"validated_context", nullptr}};
    j[where]["files"] = files;
    return j;
  }
  const Json run = {{"status", "success"}, {"receipt_id", "rcp_1"}};
  std::string base;
};

TEST_F(ToolJobOutputs, AWrittenOutputIsObservedWithItsProvenance) {
  for (const char* where : {"validated_context", "binding"}) {
    // Three entries go in and one comes out: an entry whose role is "input", or that has no role,
    // gives neither an observation nor a failure.
    auto [observed, failures] = validate_declared_outputs(
        job({output(base + "/out.txt", base + "/out.txt"), {{"path", base + "/other.txt"}, {"role", "input"}},
             {{"path", base + "/other.txt"}}}, where),
        run);
    EXPECT_TRUE(failures.empty()) << failures;
    ASSERT_EQ(observed.size(), 1u) << where;
    const Json& o = observed[0];
    EXPECT_EQ(o["canonical_path"], base + "/out.txt");
    EXPECT_EQ(o["source_path"], base + "/out.txt");
    EXPECT_EQ(o["requested_path"], "r");
    EXPECT_EQ(o["sha256"], sha256_hex("hello"));
    EXPECT_EQ(o["size"], 5);
    EXPECT_EQ(o["status"], "file");
    // The declared entry comes back whole as the reference, so a result can be matched to its
    // declaration.
    EXPECT_EQ(o["reference"], output(base + "/out.txt", base + "/out.txt"));
    Json provenance = o["provenance"];
    // The observation time differs on each run, so only its type is checked and it is removed
    // before the exact comparison.
    EXPECT_TRUE(provenance["observed_at"].is_number_integer());
    provenance.erase("observed_at");
    EXPECT_EQ(provenance, (Json{{"basis", "explicit_context_output"},
                                {"certainty",
                                 "Observed regular file after invocation; creation, correctness and independent "
                                 "acceptance are not inferred."},
                                {"context_revision", 1},
                                {"execution_status", "success"},
                                {"generation", 2},
                                {"job_id", "job_1"},
                                {"receipt_id", "rcp_1"},
                                {"tool_id", "tool_1"},
                                {"version_id", "ver_1"}}));
  }
  // A job without validated_context, binding or prepared is accepted and gives two empty arrays.
  auto [none, no_failures] = validate_declared_outputs(Json{{"id", "job_1"}}, run);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(no_failures.empty());
}

TEST_F(ToolJobOutputs, EachRefusalEndsOnlyItsOwnEntry) {
  const std::string token = fs::canonical(data_dir()).string() + "/token";
  // The link sits in the work folder but resolves into the data directory, so a check on the
  // written path alone would let it through.
  fs::create_symlink(token, base + "/to-token");
  struct Case {
    std::string name;
    Json entry;
    std::string code, message;
  } cases[] = {
      {"no path", {{"role", "output"}}, "invalid", "missing required field `path`"},
      {"relative", output("out.txt", base + "/out.txt"), "invalid", "output reference must have a bound absolute path"},
      {"private state", output(token, token), "forbidden", "Quorvane private service files are not output artifacts"},
      {"link into private state", output(base + "/to-token", token), "forbidden",
       "Quorvane private service files are not output artifacts"},
      {"changed link", output(base + "/link", base + "/other.txt"), "context_identity",
       "A declared output no longer matches its retained canonical path"},
      {"folder", output(base + "/folder", base + "/folder"), "invalid", "output is not a regular file"},
      {"missing", output(base + "/never.txt", base + "/never.txt"), "io", ""},
  };
  // The good entry goes last: if any refusal ended the whole pass, out.txt would be missing from
  // observed.
  Json files = Json::array();
  for (const Case& c : cases) files.push_back(c.entry);
  files.push_back(output(base + "/out.txt", base + "/out.txt"));
  auto [observed, failures] = validate_declared_outputs(job(files), run);
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0]["path"], base + "/out.txt");
  ASSERT_EQ(failures.size(), std::size(cases)) << failures;
  // Failures keep the order of the declarations, so failure i belongs to case i.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(failures[i]["reference"], cases[i].entry) << cases[i].name;
    EXPECT_EQ(failures[i]["error"]["error"]["code"], cases[i].code) << cases[i].name;
    // The text of the io failure is left open; only its code is fixed.
    if (!cases[i].message.empty()) {
      EXPECT_EQ(failures[i]["error"]["error"]["message"], cases[i].message) << cases[i].name;
    }
  }
}

}  // namespace
}  // namespace quorvane
