/*
 * Pins the small helpers for ids, hashes, text, parameters, environment and files. Most tests run
 * a table of inputs against exact results, so a new edge case is one more row. Tests that touch
 * the disk make their own TempHome, which also becomes the data folder while it lives. Those that
 * change environment variables must put them back, since the tests of one process share them.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/env_guard.h"
#include "support/temp_home.h"
#include "util/env.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"
#include "util/text.h"

namespace quorvane {
namespace {

// An id is the prefix, an underscore and 17 more characters. Ids made in the same millisecond
// share the first 13 characters, that is "eco_" and nine that carry the time; the rest may differ.
// One millisecond later must sort higher as plain text.
TEST(Ids, ShapeAndOrder) {
  auto a = new_id_at("eco", 1'700'000'000'000);
  auto b = new_id_at("eco", 1'700'000'000'001);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 21u);
  EXPECT_TRUE(a->starts_with("eco_"));
  for (char ch : a->substr(4)) EXPECT_NE(kIdAlphabet.find(ch), std::string_view::npos) << *a;
  EXPECT_LT(*a, *b);
  EXPECT_EQ(a->substr(0, 13), new_id_at("eco", 1'700'000'000'000)->substr(0, 13));
  auto token = new_token_hex();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 48u);
}

TEST(Hash, Sha256) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  testing::TempHome home;
  std::ofstream(home.file("f")) << "abc";
  EXPECT_EQ(*sha256_file(home.file("f")), sha256_hex("abc"));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // Unequal lengths compare as different, even when one text begins the other.
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

TEST(Text, FormatCredits) {
  struct Case {
    double in;
    // Rounding to cents comes first, and a whole result then drops its decimals: 12.004 gives
    // 12.00 and so "12", while 2.5 keeps both places. -0.001 rounds to zero and must not show a
    // minus sign.
    const char* out;
  } cases[] = {{12.004, "12"}, {12.006, "12.01"}, {2.5, "2.50"}, {-3, "-3"}, {-0.001, "0"}};
  for (const auto& c : cases) EXPECT_EQ(format_credits(c.in), c.out) << c.in;
}

TEST(Text, ParseRange) {
  struct Case {
    std::optional<std::string> in;
    // Milliseconds, or nothing when the text is no number with a known unit: 7d is 7 × 86,400,000
    // = 604,800,000. A bare number, a bare unit and a sign without digits give nothing, as does
    // "1é", whose last character is two bytes long. Negative ranges are accepted.
    std::optional<int64_t> out;
  } cases[] = {{" 7d ", 604800000},  {"all", std::nullopt}, {"", std::nullopt},  {"7", std::nullopt},
               {"d", std::nullopt},  {"7x", std::nullopt},  {"+d", std::nullopt}, {"-1h", -3600000},
               {"30m", 1800000},     {"2w", 1209600000},    {std::nullopt, std::nullopt}, {"1é", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_range_ms(c.in), c.out) << c.in.value_or("<none>");
}

TEST(Text, TruncateCutsAtCharacterStart) {
  // The limit counts bytes of the kept text, and the ellipsis comes on top of it. Text that just
  // fits stays unchanged.
  EXPECT_EQ(truncate_with_ellipsis("hello", 5), "hello");
  EXPECT_EQ(truncate_with_ellipsis("hello", 3), "hel…");
  // "é" is two bytes; a limit of 2 falls inside it.
  EXPECT_EQ(truncate_with_ellipsis("aé", 2), "a…");
  // SQL quoting doubles each quote inside and adds one at either end, so two quotes become six.
  EXPECT_EQ(sql_quote_list({"it's", "x", "''"}), (std::vector<std::string>{"'it''s'", "'x'", "''''''"}));
  // Nothing can be escaped inside single quotes in a shell, so the text is closed, an escaped
  // quote is added, and the quotes are reopened.
  EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
}

TEST(Text, OneLineFoldsEveryBreakAndControlIntoOneSpace) {
  // The Unicode line and paragraph separators and U+0085 count as breaks too. Of a terminal
  // sequence only the escape character goes, so "[2J" stays as text. Spaces at the ends are
  // dropped, and a text of breaks alone becomes empty.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"font licence.\n\nCorrection: $0.90", "font licence. Correction: $0.90"},
      {"  a\r\n\tb  ", "a b"},
      {"a\u2028b\u2029c\u0085d", "a b c d"},
      {"a\x1b[2Jb\x7f", "a [2Jb"},
      {"café — naïve", "café — naïve"},
      {"\n\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.in), c.out) << c.in;
}

TEST(Params, Readers) {
  Json p = {{"s", "x"}, {"empty", ""}, {"n", 42.9}, {"ns", "42"}, {"neg", "-7"}, {"bad", "4 2"},
            {"big", 1e30}, {"b", true}, {"bs", "true"}, {"f", "2.5"}, {"list", "a, ,b"},
            {"arr", Json::array({"a", 1, ""})}};
  EXPECT_EQ(*required_param(p, "s"), "x");
  // Empty text counts as missing, so a required field cannot be met with "".
  auto missing = required_param(p, "empty");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "invalid");
  EXPECT_EQ(missing.error().message, "missing required field `empty`");
  EXPECT_FALSE(param_str(p, "empty"));
  // Fractions are cut off, not rounded: 42.9 gives 42. Numbers written as text are read as well,
  // but not with a space inside.
  EXPECT_EQ(param_i64(p, "n"), 42);
  EXPECT_EQ(param_i64(p, "ns"), 42);
  EXPECT_EQ(param_i64(p, "neg"), -7);
  EXPECT_FALSE(param_i64(p, "bad"));
  // 1e30 is beyond 64 bits and is held at the largest value, not wrapped or refused.
  EXPECT_EQ(param_i64(p, "big"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(param_bool(p, "b"), true);
  // Unlike the number readers, this one does not accept text.
  EXPECT_FALSE(param_bool(p, "bs"));
  EXPECT_EQ(param_f64(p, "f"), 2.5);
  // The text form is split at commas, trimmed, and loses its empty items. The array form below
  // skips items that are not text but keeps an empty one.
  EXPECT_EQ(param_string_list(p, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(param_string_list(p, "arr"), (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(param_string_list(Json::array(), "list").empty());
}

// Each member reader over the shapes a stored row or an agent's JSON can take.
TEST(Json, MemberReaders) {
  struct Case {
    const char* name;
    Json value;
    Json member;      // member_or_null
    std::string text;  // text_member with the fallback "fallback"
    Json text_or_null;
  };
  // An empty text is still text, so it is returned as it is; the fallback serves only a missing
  // member or one of another type. member_or_null cannot tell a missing member from a stored null.
  const Case cases[] = {
      {"not an object", Json::array({Json{{"m", "x"}}}), nullptr, "fallback", nullptr},
      {"no such member", Json{{"other", "x"}}, nullptr, "fallback", nullptr},
      {"a number", Json{{"m", 3}}, 3, "fallback", nullptr},
      {"null", Json{{"m", nullptr}}, nullptr, "fallback", nullptr},
      {"empty text", Json{{"m", ""}}, "", "", ""},
      {"text", Json{{"m", "x"}}, "x", "x", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(member_or_null(c.value, "m"), c.member) << c.name;
    EXPECT_EQ(text_member(c.value, "m", "fallback"), c.text) << c.name;
    EXPECT_EQ(text_or_null(c.value, "m"), c.text_or_null) << c.name;
  }
  EXPECT_EQ(text_member(Json{{"m", 3}}, "m"), "");
}

// Links are followed; anything that cannot be read is neither.
TEST(Files, RegularFileAndFolder) {
  testing::TempHome home;
  const std::string file = home.file("f"), folder = home.file("d");
  std::ofstream(file) << "x";
  std::filesystem::create_directory(folder);
  std::filesystem::create_symlink(file, home.file("to-f"));
  std::filesystem::create_symlink(folder, home.file("to-d"));
  std::filesystem::create_symlink(home.file("missing"), home.file("dangling"));
  // A device such as /dev/null exists but is neither kind, so a false from one check does not
  // imply a true from the other.
  struct Case {
    std::string path;
    bool regular, is_a_folder;
  } cases[] = {
      {file, true, false},
      {folder, false, true},
      {home.file("to-f"), true, false},
      {home.file("to-d"), false, true},
      {home.file("missing"), false, false},
      {home.file("dangling"), false, false},
      {"/dev/null", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_regular_file(c.path), c.regular) << c.path;
    EXPECT_EQ(is_folder(c.path), c.is_a_folder) << c.path;
  }
}

// The raw form reads what is set; the checked form reads text that is not UTF-8 as unset.
TEST(Env, RawAndCheckedForms) {
  testing::EnvGuard env;
  env.set("QUORVANE_TEST_ENV_TEXT", "caf\xc3\xa9");
  EXPECT_EQ(raw_env_text("QUORVANE_TEST_ENV_TEXT"), "caf\xc3\xa9");
  EXPECT_EQ(env_text("QUORVANE_TEST_ENV_TEXT"), "caf\xc3\xa9");
  // A lone E9 byte is "é" in Latin-1 but an incomplete sequence in UTF-8.
  env.set("QUORVANE_TEST_ENV_TEXT", "caf\xe9");
  EXPECT_EQ(raw_env_text("QUORVANE_TEST_ENV_TEXT"), "caf\xe9");
  EXPECT_EQ(env_text("QUORVANE_TEST_ENV_TEXT"), std::nullopt);
  env.unset("QUORVANE_TEST_ENV_TEXT");
  EXPECT_EQ(raw_env_text("QUORVANE_TEST_ENV_TEXT"), std::nullopt);
  EXPECT_EQ(env_text("QUORVANE_TEST_ENV_TEXT"), std::nullopt);
}

// Names are matched as whole components directly below the data folder. "/d/runs" is not "/d/run",
// "/dx" is not inside "/d", and a file called token deeper down is not private. What lies below a
// private folder is private too.
TEST(Files, PrivateStatePaths) {
  struct Case {
    const char* path;
    bool priv;
  } cases[] = {{"/d/run/a/b", true},         {"/d/secrets", true},  {"/d/quorvane.db-wal", true},
               {"/d/token", true},           {"/d/runs", false},    {"/d/tokens", false},
               {"/d/secrets-old/x", false},  {"/other/token", false}, {"/dx/token", false},
               {"/d/eco/token", false}};
  for (const auto& c : cases) EXPECT_EQ(is_private_state_path(c.path, "/d"), c.priv) << c.path;
}

TEST(Files, AtomicWriteReplacesWholeWithPrivateMode) {
  testing::TempHome home;
  std::string target = home.file("owner.json");
  ASSERT_TRUE(atomic_write(target, "old"));
  // Concurrent writers of one target never interleave: the result is one of the complete texts.
  std::vector<std::thread> writers;
  // Each writer has its own letter and captures i by value, as the loop changes i while the
  // threads run.
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] { EXPECT_TRUE(atomic_write(target, std::string(4096, static_cast<char>('a' + i)))); });
  for (auto& t : writers) t.join();
  auto text = read_regular_file(target);
  ASSERT_TRUE(text);
  ASSERT_EQ(text->size(), 4096u);
  // If every character equals the first, the file is one writer's whole text; a mixture would give
  // a lower count.
  EXPECT_EQ(std::count(text->begin(), text->end(), (*text)[0]), 4096);
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 1);
}

TEST(Files, SpecialFilesAreRefused) {
  testing::TempHome home;
  std::string fifo = home.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = read_regular_file(fifo);  // must not block waiting for a writer
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io");
  EXPECT_EQ(r.error().message, "Cannot read live special file " + fifo + "; a regular file is required");
  EXPECT_FALSE(read_regular_file(home.path()));
  EXPECT_FALSE(read_regular_file(home.file("missing")));
}

TEST(Files, CreatePrivateDirAndDataDir) {
  testing::TempHome home;
  // The parent "a" does not exist yet, so missing levels have to be created as well.
  ASSERT_TRUE(create_private_dir(home.file("a/b")));
  struct stat st{};
  ASSERT_EQ(::stat(home.file("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(data_dir(), home.path());
}

TEST(Files, FindExecutable) {
  testing::TempHome home;
  std::string bin = home.file("bin");
  ASSERT_TRUE(create_private_dir(bin));
  std::ofstream(bin + "/tool") << "#!/bin/sh\n";
  // Copied into a string, because the pointer from getenv may no longer hold the old value once
  // setenv runs.
  std::string old_path = getenv("PATH");
  ::setenv("PATH", ("/nonexistent:" + bin).c_str(), 1);
  // A PATH entry that does not exist is passed over, and the search goes on to the next.
  EXPECT_EQ(find_executable("tool"), bin + "/tool");
  EXPECT_EQ(find_executable("no-such-tool-anywhere"), std::nullopt);
  // A name with a slash is taken as a path and never searched.
  EXPECT_EQ(find_executable("./tool"), std::nullopt);
  EXPECT_EQ(find_executable(bin + "/tool"), bin + "/tool");
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace quorvane
