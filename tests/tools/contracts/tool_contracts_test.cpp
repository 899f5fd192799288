/*
 * Checks the contracts of tools: which JSON Schemas compile, how a value is judged against the
 * schema a manifest declares, what the contract summary reports, and what evidence is given for
 * declared lockfiles and dependencies. Validation answers in three ways, which the tests keep
 * apart: passed, unknown when no schema is declared, or an error whose code tells a broken schema
 * from a bad value. The tests of dependency pins share a fixture with a version folder inside a
 * temporary home.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_home.h"
#include "tools/contracts/tool_contracts.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

Json input_manifest(const Json& schema) { return Json{{"input_schema", schema}}; }

// The failures array a violation answer carries in its message.
Json failures_of(const AppError& e) { return Json::parse(e.message)["failures"]; }

// Two codes divide the refusals. A $schema that is not a known draft, or not text, is
// unsupported_contract; a schema its own draft rejects, a reference to another document and a
// pattern that does not parse are invalid_contract. No $schema at all is accepted, and so is a
// bare boolean.
TEST(ToolContracts, SchemasCompileOnlyWhenTheirDraftAndMetaSchemaAccept) {
  struct Case {
    const char* schema;
    const char* code;  // empty when the schema compiles
  } cases[] = {
      {R"({"type":"object"})", ""},
      {R"(true)", ""},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"object","required":["x"]})", ""},
      {R"({"$schema":"http://json-schema.org/draft-06/schema#","type":"object"})", ""},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object"})", ""},
      {R"({"$schema":"https://json-schema.org/draft/2019-09/schema","type":"object"})", ""},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object"})", ""},
      {R"({"$defs":{"n":{"type":"integer"}},"items":{"$ref":"#/$defs/n"}})", ""},
      {R"({"type":5})", "invalid_contract"},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","type":5})", "invalid_contract"},
      {R"({"$schema":"https://example.com/my-draft"})", "unsupported_contract"},
      {R"({"$schema":5})", "unsupported_contract"},
      {R"({"$ref":"https://127.0.0.1:9/schema.json"})", "invalid_contract"},
      {R"({"$ref":"other.json"})", "invalid_contract"},
      {R"({"pattern":"(unclosed"})", "invalid_contract"},
      {R"({"patternProperties":{"[":{}}})", "invalid_contract"},
  };
  for (const auto& c : cases) {
    auto compiled = compile_contract_schema(Json::parse(c.schema));
    if (*c.code == '\0') {
      EXPECT_TRUE(compiled.has_value()) << c.schema << ": " << compiled.error().message;
    } else {
      // Must stop the test here, since the next line reads an error that a compiled schema does
      // not have.
      ASSERT_FALSE(compiled.has_value()) << c.schema;
      EXPECT_EQ(compiled.error().code, c.code) << c.schema << ": " << compiled.error().message;
    }
  }
}

TEST(ToolContracts, ViolationsNameTheirInstanceAndSchemaPaths) {
  // Items count from 0: the 1 at /0 is an integer and passes, while the "x" at /1 breaks the type
  // of the second prefix schema, so a single failure is expected.
  auto prefix = validate_contract_value(
      input_manifest(Json::parse(R"({"prefixItems":[{"type":"integer"},{"type":"integer"}]})")), "input_schema",
      Json::parse(R"([1,"x"])"));
  ASSERT_FALSE(prefix.has_value());
  EXPECT_EQ(prefix.error().code, "invalid_tool_input");
  Json failures = failures_of(prefix.error());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["instance_path"], "/1");
  EXPECT_EQ(failures[0]["schema_path"], "/prefixItems/1/type");

  // The properties keyword covers a, which leaves only b unevaluated. The schema path is checked
  // for the keyword alone, so its exact form is not fixed.
  auto unevaluated = validate_contract_value(
      input_manifest(Json::parse(R"({"properties":{"a":{}},"unevaluatedProperties":false})")), "input_schema",
      Json::parse(R"({"a":1,"b":2})"));
  ASSERT_FALSE(unevaluated.has_value());
  failures = failures_of(unevaluated.error());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["instance_path"], "/b");
  EXPECT_NE(failures[0]["schema_path"].get<std::string>().find("unevaluatedProperties"), std::string::npos);
}

TEST(ToolContracts, EveryViolationIsListedInACompactMessage) {
  Json schema = Json::parse(R"({"properties":{"a":{"type":"string"},"c":{"type":"integer"}}})");
  Json value = Json::parse(R"({"a":1,"c":"x"})");
  auto input = validate_contract_value(input_manifest(schema), "input_schema", value);
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error().code, "invalid_tool_input");
  // The text is pinned at both ends: keys come in sorted order without spaces, so failures stands
  // before field, and instance_path comes first within a failure.
  EXPECT_TRUE(input.error().message.starts_with(R"({"failures":[{"instance_path":"/a",)")) << input.error().message;
  EXPECT_TRUE(input.error().message.ends_with(R"(],"field":"input_schema"})")) << input.error().message;
  Json failures = failures_of(input.error());
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1]["instance_path"], "/c");
  EXPECT_FALSE(failures[1]["message"].get<std::string>().empty());

  // The same schema and value under the other field: the field's name decides the error code and
  // is repeated in the message.
  auto output = validate_contract_value(Json{{"output_schema", schema}}, "output_schema", value);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().code, "invalid_tool_output");
  EXPECT_EQ(Json::parse(output.error().message)["field"], "output_schema");
}

TEST(ToolContracts, APassNamesTheSchemaAndNoSchemaIsUnknown) {
  Json schema = Json::parse(R"({"type":"object","required":["text"]})");
  auto passed = validate_contract_value(input_manifest(schema), "input_schema", Json{{"text", "hi"}});
  ASSERT_TRUE(passed.has_value()) << passed.error().message;
  EXPECT_EQ((*passed)["status"], "passed");
  // The hash is taken over compact text with sorted keys. The schema above is written with type
  // first, yet the hashed text starts with required, so the order in a manifest does not change
  // the hash.
  EXPECT_EQ((*passed)["schema_sha256"], sha256_hex(R"({"required":["text"],"type":"object"})"));

  const Json unknown = {{"reason", "No schema declared"}, {"status", "unknown"}};
  // A missing key, an explicit null and a manifest that is no object all count as no schema
  // declared, which is an answer and not an error.
  for (const Json& manifest : {Json::object(), Json{{"input_schema", nullptr}}, Json::array()}) {
    auto answer = validate_contract_value(manifest, "input_schema", "anything");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, unknown) << manifest.dump();
  }
  // A schema that is declared but broken must not pass as unknown; it is an error before the value
  // matters.
  auto broken = validate_contract_value(input_manifest(Json{{"type", 5}}), "input_schema", 1);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, "invalid_contract");
}

TEST(ToolContracts, PatternsMatchLongTextsAndStopAtTheMatchLimit) {
  Json letters = Json::parse(R"({"type":"string","pattern":"^[a-z]+$"})");
  // 1 << 20 is 1048576 letters: length alone must not reach the match limit when the pattern is
  // simple.
  auto long_text = validate_contract_value(input_manifest(letters), "input_schema", std::string(1 << 20, 'a'));
  EXPECT_TRUE(long_text.has_value()) << long_text.error().code;

  // The nested repeats can split 40 letters a in 2^39 ways, and the closing b makes each of them
  // fail, so a backtracking matcher without a limit would not finish in useful time. Reaching the
  // limit is reported as a violation at the pattern.
  std::string forty_a_and_b = std::string(40, 'a') + "b";
  Json nested = Json::parse(R"({"type":"string","pattern":"^(a+)+$"})");
  auto runaway = validate_contract_value(input_manifest(nested), "input_schema", forty_a_and_b);
  ASSERT_FALSE(runaway.has_value());
  EXPECT_EQ(runaway.error().code, "invalid_tool_input");
  EXPECT_EQ(failures_of(runaway.error())[0]["schema_path"], "/pattern");

  // The same text as a property name. Its value 1 is an integer and would satisfy the inner
  // schema, so the violation can only come from matching the name.
  Json by_name = Json::parse(R"({"patternProperties":{"^(a+)+$":{"type":"integer"}}})");
  auto runaway_name = validate_contract_value(input_manifest(by_name), "input_schema", Json{{forty_a_and_b, 1}});
  ASSERT_FALSE(runaway_name.has_value());
  EXPECT_EQ(failures_of(runaway_name.error())[0]["instance_path"], "/" + forty_a_and_b);
}

TEST(ToolContracts, SchemasThatReferToThemselvesEndInAViolation) {
  // These references come back to themselves without stepping into the value, so following them
  // would never end. The last schema refers to itself twice, which doubles the work at each level:
  // a cap on depth alone would still leave 2^d visits at depth d.
  for (const char* schema : {R"({"$ref":"#"})", R"({"$defs":{"a":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})",
                             R"({"$defs":{"a":{"allOf":[{"$ref":"#/$defs/a"},{"$ref":"#/$defs/a"}]}},"$ref":"#/$defs/a"})"}) {
    auto answer = validate_contract_value(input_manifest(Json::parse(schema)), "input_schema", 1);
    ASSERT_FALSE(answer.has_value()) << schema;
    EXPECT_EQ(answer.error().code, "invalid_tool_input") << schema;
  }
  // A recursive schema over nested data is still followed as deep as the data goes.
  Json tree = Json::parse(R"({"type":"object","properties":{"child":{"$ref":"#"},"n":{"type":"integer"}}})");
  // Builds 100 nested objects, n running from 0 in the innermost to 99 in the outermost. Here each
  // reference steps into a child, so the recursion ends with the data and must not be mistaken for
  // a loop.
  Json value = Json{{"n", 0}};
  for (int i = 1; i < 100; ++i) value = Json{{"child", value}, {"n", i}};
  auto deep = validate_contract_value(input_manifest(tree), "input_schema", value);
  EXPECT_TRUE(deep.has_value()) << deep.error().message.substr(0, 300);
}

TEST(ToolContracts, TheSummaryCopiesDeclaredFieldsAndNamesTheEngine) {
  // Covers the kinds of field: declared ones are copied, the null output schema counts as
  // undeclared, the absent lockfiles show up as null, and name is left out because it is no part
  // of the contract.
  Json manifest = {{"input_schema", {{"type", "object"}}}, {"examples", {1, 2}}, {"name", "t"}, {"output_schema", nullptr}};
  Json summary = contract_summary(manifest);
  EXPECT_EQ(summary["schema_engine"], "jsoncons 1.3.2");
  EXPECT_EQ(summary["remote_resolution"], false);
  EXPECT_EQ(summary["output_transport"], "stdout parsed as JSON, otherwise a string");
  EXPECT_EQ(summary["input_schema"], manifest["input_schema"]);
  EXPECT_EQ(summary["examples"], manifest["examples"]);
  EXPECT_TRUE(summary["lockfiles"].is_null());
  EXPECT_FALSE(summary.contains("name"));
  EXPECT_EQ(summary["input_validation"], "declared JSON Schema");
  EXPECT_EQ(summary["output_validation"], "unknown: no schema declared");
  // Fixes the number of members, so a field added to the summary or dropped from it fails here
  // even if no line above names it.
  EXPECT_EQ(summary.size(), 15u);

  Json of_array = contract_summary(Json::array({1}));
  EXPECT_TRUE(of_array["input_schema"].is_null());
  EXPECT_EQ(of_array["input_validation"], "unknown: no schema declared");
}

// The version folder lies six levels below the home, with a regular file, a lockfile and a
// subfolder in it. The token is written in the home itself, outside the version folder, for the
// test of paths that leave it.
class DependencyPins : public ::testing::Test {
 protected:
  void SetUp() override {
    economy_ = home_.file("economies/e1");
    version_ = economy_ + "/shared/tools/t/v1";
    fs::create_directories(version_ + "/folder");
    std::ofstream(version_ + "/data.txt") << "hello";
    std::ofstream(version_ + "/package-lock.json") << "{}";
    std::ofstream(home_.file("token")) << "secret";
  }
  Json pins(const Json& manifest) { return check_dependency_pins(manifest, version_); }
  testing::TempHome home_;
  std::string economy_, version_;
};

TEST_F(DependencyPins, EvidenceFollowsDeclarationsAndPins) {
  const std::string data_hash = sha256_hex("hello");
  std::string upper = data_hash;
  // The same digest in capitals is expected to be a mismatch, so pins are compared as exact text.
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Json manifest = {
      {"lockfiles", {"package-lock.json", {{"no_path", true}}}},
      {"dependencies",
       {{{"path", "data.txt"}, {"sha256", data_hash}},
        {{"path", "data.txt"}, {"sha256", upper}},
        {{"path", "data.txt"}},
        {{"path", "folder"}, {"sha256", data_hash}},
        {{"path", "missing.txt"}},
        {{"sha256", data_hash}},
        "bare-text-is-no-dependency-path"}},
  };
  Json evidence = pins(manifest);
  // Two lockfiles and seven dependencies, one piece of evidence for each entry, even for those
  // without a path. Lockfiles come first whatever the order of keys in the manifest.
  ASSERT_EQ(evidence.size(), 9u);
  // The verdict on a pin appears only where an entry has both a path and a sha256. The folder at
  // index 5 has both but cannot be hashed, so its verdict is false; the hash without a path at
  // index 7 gets none.
  struct Expect {
    const char* kind;
    const char* status;
    int pin;  // -1: no declared_pin_satisfied member
  } expected[] = {
      {"lockfiles", "observed", -1},
      {"lockfiles", "unknown: declaration only", -1},
      {"dependencies", "observed", 1},
      {"dependencies", "mismatch", 0},
      {"dependencies", "observed", -1},
      {"dependencies", "unavailable", 0},
      {"dependencies", "unavailable", -1},
      {"dependencies", "unknown: declaration only", -1},
      {"dependencies", "unknown: declaration only", -1},
  };
  for (size_t i = 0; i < evidence.size(); ++i) {
    SCOPED_TRACE(evidence[i].dump());
    EXPECT_EQ(evidence[i]["kind"], expected[i].kind);
    EXPECT_EQ(evidence[i]["status"], expected[i].status);
    EXPECT_EQ(evidence[i].contains("declared_pin_satisfied"), expected[i].pin >= 0);
    if (expected[i].pin >= 0) {
      EXPECT_EQ(evidence[i]["declared_pin_satisfied"], expected[i].pin == 1);
    }
  }
  EXPECT_EQ(evidence[0]["path"], "package-lock.json");
  EXPECT_EQ(evidence[0]["observed_sha256"], sha256_hex("{}"));
  // The expected path is made canonical as well, because the temporary folder may itself be
  // reached through a link.
  EXPECT_EQ(evidence[0]["resolved_path"], fs::canonical(version_ + "/package-lock.json").string());
  EXPECT_EQ(evidence[3]["observed_sha256"], data_hash);
  EXPECT_EQ(evidence[5]["error"], "Dependency reference is not a regular saved file");
  EXPECT_TRUE(evidence[6]["resolved_path"].is_null());
  EXPECT_FALSE(evidence[7].contains("path"));
  EXPECT_TRUE(evidence[7]["observed_sha256"].is_null());
}

// A declared path tells nothing of the host: outside the version folder, or through a link, it is
// unavailable whether or not anything is there.
TEST_F(DependencyPins, OnlyFilesInsideTheVersionFolderAreRead) {
  std::ofstream(home_.file("exists.txt")) << "host file";
  // The link's own name lies inside the version folder while its target does not, so checking the
  // declared text alone would not catch it.
  fs::create_symlink(home_.file("token"), version_ + "/token-link");
  Json manifest = {{"dependencies",
                    {{{"path", home_.file("token")}, {"sha256", sha256_hex("secret")}},
                     {{"path", "../../../../../exists.txt"}},
                     {{"path", "../../../../../missing.txt"}},
                     {{"path", "token-link"}},
                     {{"path", "folder/../data.txt"}}}}};
  Json evidence = pins(manifest);
  ASSERT_EQ(evidence.size(), 5u);
  for (size_t i : {0u, 1u, 2u}) {
    SCOPED_TRACE(evidence[i].dump());
    EXPECT_EQ(evidence[i]["status"], "unavailable");
    EXPECT_EQ(evidence[i]["error"], "Dependency reference must lie inside the version folder");
    EXPECT_TRUE(evidence[i]["resolved_path"].is_null());
    EXPECT_TRUE(evidence[i]["observed_sha256"].is_null());
  }
  // The declared hash is the true hash of the token's text, yet the verdict is false: the answer
  // does not confirm what a file outside the folder holds.
  EXPECT_EQ(evidence[0]["declared_pin_satisfied"], false);
  EXPECT_EQ(evidence[3]["status"], "unavailable") << evidence[3];
  EXPECT_TRUE(evidence[3]["observed_sha256"].is_null());
  // The path steps into a subfolder and back but stays inside the version folder, so it is read,
  // and reported in its plain form.
  EXPECT_EQ(evidence[4]["status"], "observed");
  EXPECT_EQ(evidence[4]["resolved_path"], fs::canonical(version_ + "/data.txt").string());

  // Text in place of a list, or a manifest that is an array, gives empty evidence rather than an
  // error.
  EXPECT_EQ(pins(Json{{"dependencies", "data.txt"}}), Json::array());
  EXPECT_EQ(pins(Json::array()), Json::array());
}

}  // namespace
}  // namespace quorvane
