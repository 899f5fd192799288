/*
 * Follows a tool manifest from its source file to the stored quorvane.tool.json.
 * read_source_manifest yields the source JSON, resolve_manifest_fields merges it with the caller's
 * arguments into typed fields, compose_stored_manifest builds the JSON to keep,
 * complete_stored_manifest writes the resolved fields into it, and write_manifest puts it on disk.
 * The tests take these steps mostly one by one with literal JSON. Resolving and composing follow
 * different rules of precedence, so one input can give different values in the two results until
 * the completing step.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/helpers.h"
#include "support/temp_home.h"
#include "tools/versions/tool_manifest.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

using testing::read_regular_text;

// A text argument wins when it is non-empty text; otherwise the source's value is used. A resolved
// command turns the default kind from artifact to tool and the default status from draft to
// untested. A status that is given but unknown, such as "Working" with a capital, becomes draft:
// it falls back neither to the source's "working" nor to untested.
TEST(ToolManifest, FieldsResolveFromArgumentsOverTheSourceManifest) {
  // The list fields differ in when they fall back. An empty categories list takes the source's,
  // but parent_versions given as null blocks the source's. Parents in the source are ignored, so
  // ["ctb1"] with source parents ["ctb9"] and versions ["ver2"] gives the lineage ctb1, ver2.
  // Categories given as text are split at commas, trimmed and stripped of empty parts: "text,
  // cleaning,," gives two.
  struct Case {
    const char* label;
    const char* args;
    const char* source;
    const char* expected;  // the resolved fields as JSON
  } cases[] = {
      {"empty or non-text arguments fall back", R"({"name":"","description":7})",
       R"({"name":"fmt","description":"formats"})",
       R"({"name":"fmt","description":"formats","usage":"","command":null,"kind":"artifact","status":"draft","categories":[],"lineage":[]})"},
      {"a command makes a tool", R"({"name":"wc","command":"wc -w"})", R"({})",
       R"({"name":"wc","description":"","usage":"","command":"wc -w","kind":"tool","status":"untested","categories":[],"lineage":[]})"},
      {"an unknown status is draft", R"({"name":"x","status":"Working","kind":"dataset"})",
       R"({"command":"cat","status":"working"})",
       R"({"name":"x","description":"","usage":"","command":"cat","kind":"dataset","status":"draft","categories":[],"lineage":[]})"},
      {"categories as one text", R"({"name":"x","categories":"text, cleaning,,"})", R"({"categories":["other"]})",
       R"({"name":"x","description":"","usage":"","command":null,"kind":"artifact","status":"draft","categories":["text","cleaning"],"lineage":[]})"},
      {"an empty category list takes the source's", R"({"name":"x","categories":[]})", R"({"categories":["a","b"]})",
       R"({"name":"x","description":"","usage":"","command":null,"kind":"artifact","status":"draft","categories":["a","b"],"lineage":[]})"},
      {"parents from the arguments only, then parent versions", R"({"name":"x","parents":["ctb1"]})",
       R"({"parents":["ctb9"],"parent_versions":["ver2"]})",
       R"({"name":"x","description":"","usage":"","command":null,"kind":"artifact","status":"draft","categories":[],"lineage":["ctb1","ver2"]})"},
      {"parent versions given empty ignore the source's", R"({"name":"x","parent_versions":null})",
       R"({"parent_versions":["ver2"]})",
       R"({"name":"x","description":"","usage":"","command":null,"kind":"artifact","status":"draft","categories":[],"lineage":[]})"},
      {"a source that is no object gives nothing", R"({"name":"x"})", R"(["name","y"])",
       R"({"name":"x","description":"","usage":"","command":null,"kind":"artifact","status":"draft","categories":[],"lineage":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto f = resolve_manifest_fields(Json::parse(c.args), Json::parse(c.source));
    ASSERT_TRUE(f.has_value()) << f.error().message;
    // The optional command is shown as null when unset, so a missing command and an empty one can
    // be told apart in the comparison.
    Json got = {{"name", f->name},         {"description", f->description}, {"usage", f->usage},
                {"command", f->command ? Json(*f->command) : Json(nullptr)},       {"kind", f->kind},
                {"status", f->status},     {"categories", f->categories},   {"lineage", f->lineage}};
    EXPECT_EQ(got, Json::parse(c.expected));
  }
  // A number is no name and an array source offers none, so both places are exhausted and
  // resolving fails.
  auto nameless = resolve_manifest_fields(Json{{"name", 5}}, Json::array());
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error().code, "invalid");
  EXPECT_EQ(nameless.error().message, "a tool needs a `name` (argument or quorvane.tool.json)");
}

TEST(ToolManifest, TheStoredManifestKeepsSourceKeysAndTakesDeclaredArguments) {
  // The source holds a key unknown to the manifest and a command that is not text, to show that
  // composing keeps both as they are.
  Json source = Json::parse(R"({"name":"src","kind":"service","parents":["p"],"custom":{"x":1},
    "parent_versions":["ver1"],"input_schema":{"type":"string"},"command":7})");
  Json args = Json::parse(R"({"name":"argname","kind":"tool","parent_versions":[],"input_schema":null,
    "output_schema":{"type":"object"},"examples":[{"in":1}]})");
  auto stored = compose_stored_manifest(args, source);
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  // The kind argument "tool" does not replace the source's "service" at this step. The arguments
  // copied over here are parent_versions and the schemas and examples, and being present is
  // enough: an empty list and a null replace the source's values too.
  EXPECT_EQ((*stored)["kind"], "service");
  EXPECT_EQ((*stored)["parents"], Json::array({"p"}));
  EXPECT_EQ((*stored)["custom"], Json({{"x", 1}}));
  EXPECT_EQ((*stored)["parent_versions"], Json::array());
  EXPECT_TRUE((*stored)["input_schema"].is_null());
  EXPECT_EQ((*stored)["output_schema"], Json({{"type", "object"}}));
  EXPECT_EQ((*stored)["examples"], Json::parse(R"([{"in":1}])"));

  auto fields = resolve_manifest_fields(args, source);
  ASSERT_TRUE(fields.has_value());
  // Completing needs both earlier results and changes the stored JSON in place. The name becomes
  // "argname", and no artifact_file is added because no file name is passed.
  complete_stored_manifest(*stored, *fields, std::nullopt, Json::array());
  EXPECT_EQ((*stored)["name"], "argname");
  EXPECT_EQ((*stored)["command"], 7) << "no command resolved, so the source member stays as it was";
  EXPECT_EQ((*stored)["status"], "draft");
  EXPECT_EQ((*stored)["external_references"], Json::array());
  EXPECT_FALSE(stored->contains("artifact_file"));

  // The first schema has a type that is not a type name, the second names an unknown dialect.
  // Either error code is accepted for both.
  for (const char* bad : {R"({"input_schema":{"type":5}})", R"({"output_schema":{"$schema":"urn:nope"}})"}) {
    auto refused = compose_stored_manifest(Json::parse(bad), source);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(refused.error().code == "invalid_contract" || refused.error().code == "unsupported_contract");
  }
  // A schema that comes from the source is checked like one from the arguments, even when no
  // arguments are given.
  auto source_schema = compose_stored_manifest(Json::object(), Json{{"input_schema", {{"type", 5}}}});
  ASSERT_FALSE(source_schema.has_value());
  EXPECT_EQ(source_schema.error().code, "invalid_contract");
}

TEST(ToolManifest, SingleFilesNameTheirStoredFile) {
  // The fields are filled by hand with no command, so the stored object must not gain a command
  // key.
  ManifestFields fields;
  fields.name = "notes";
  fields.kind = "artifact";
  fields.status = "draft";
  Json stored = Json::object();
  complete_stored_manifest(stored, fields, std::string("payload/quorvane.tool.json"), Json::array());
  EXPECT_EQ(stored["artifact_file"], "payload/quorvane.tool.json");
  EXPECT_FALSE(stored.contains("command"));

  // JSON text must be UTF-8, so a file name with the byte ff can't be stored exactly. The old
  // artifact_file is dropped, as it would name the wrong file, and a display form with the
  // replacement character is stored under another key.
  Json odd = {{"artifact_file", "old"}};
  complete_stored_manifest(odd, fields, std::string("bad\xff.txt"), Json::array());
  EXPECT_FALSE(odd.contains("artifact_file"));
  EXPECT_EQ(odd["artifact_file_display"], "bad\xef\xbf\xbd.txt");
}

TEST(ToolManifest, WritingReplacesWhatIsThereWithSortedIndentedJson) {
  testing::TempHome home;
  std::string folder = home.file("v1");
  fs::create_directories(folder);
  std::ofstream(home.file("elsewhere.txt")) << "keep";
  // A link already stands where the manifest goes. Writing must replace the link itself; following
  // it would overwrite elsewhere.txt.
  ASSERT_EQ(::symlink(home.file("elsewhere.txt").c_str(), (folder + "/quorvane.tool.json").c_str()), 0);

  // The keys are given out of order on purpose; the file must list them sorted, indented by two
  // spaces and without a final newline.
  Json manifest = {{"status", "draft"}, {"categories", {"a"}}, {"command", "cat"}, {"artifact_file", "x"}};
  ASSERT_TRUE(write_manifest(folder, manifest).has_value());
  EXPECT_EQ(read_regular_text(folder + "/quorvane.tool.json"),
            "{\n  \"artifact_file\": \"x\",\n  \"categories\": [\n    \"a\"\n  ],\n  \"command\": \"cat\",\n"
            "  \"status\": \"draft\"\n}");
  struct stat st{};
  // lstat looks at the entry itself, whereas stat would follow a remaining link and report a
  // regular file either way.
  ASSERT_EQ(::lstat((folder + "/quorvane.tool.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_regular_text(home.file("elsewhere.txt")), "keep");
}

TEST(ToolManifest, SourceManifestsThatAreNotJsonReadAsEmptyAndLargeOnesAreRefused) {
  testing::TempHome home;
  std::string path = home.file("quorvane.tool.json");
  // Each call overwrites the file and reads it through a fresh descriptor, so the reads start at
  // offset 0. The stream is closed before the file is opened, and the descriptor is closed on
  // return.
  auto read = [&](const std::string& bytes) {
    std::ofstream(path, std::ios::trunc) << bytes;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return read_source_manifest(fd.get(), path);
  };
  // The fallback is null, not an empty object, so a failed read can't pass for the expected {}.
  EXPECT_EQ(read("not json {").value_or(Json()), Json::object());
  // Valid JSON that is no object is returned as it is; ignoring it is left to
  // resolve_manifest_fields.
  EXPECT_EQ(read(R"(["a"])").value_or(Json()), Json::array({"a"}));
  // The object is valid JSON and trailing spaces don't change that, so size alone causes the
  // refusal: 14 bytes of object put the file 14 bytes over the limit.
  auto large = read("{\"name\":\"big\"}" + std::string(kMaxSourceManifestBytes, ' '));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().code, "invalid");
}

}  // namespace
}  // namespace quorvane
