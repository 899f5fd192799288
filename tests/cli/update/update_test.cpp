// Self-update: the version order, and the real update path of a copy of the built executable against a
// release host on 127.0.0.1 that speaks HTTPS with a certificate made for the test.

#include "cli/update/update.h"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/env_guard.h"
#include "support/node_fixture.h"
#include "support/temp_home.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(VersionParts, ReadAsThreeNumbers) {
  // Leading v's are dropped and missing parts are 0. A part counts when all of it is a number,
  // with one plus sign allowed: "5-beta", "-1" and "++2" each give 0. So does a number beyond 64
  // bits, such as the twenty nines. A fourth part is ignored.
  const std::pair<const char*, std::array<uint64_t, 3>> cases[] = {
      {"1.0.4", {1, 0, 4}},      {"v1.0.4", {1, 0, 4}},   {"vv2", {2, 0, 0}},          {"1.0.10", {1, 0, 10}},
      {"1.0.5-beta", {1, 0, 0}}, {"+3.+1.x", {3, 1, 0}},  {"", {0, 0, 0}},             {"1.2.3.4", {1, 2, 3}},
      {"1..2", {1, 0, 2}},       {"-1.2.3", {0, 2, 3}},   {"99999999999999999999.1", {0, 1, 0}}, {"1.++2", {1, 0, 0}},
  };
  for (const auto& [text, parts] : cases) EXPECT_EQ(parse_version_parts(text), parts) << text;
  // Compared as numbers, 10 is above 4; compared as text it would be below.
  EXPECT_GT(parse_version_parts("1.0.10"), parse_version_parts("1.0.4"));
  // The beta's last part reads as 0, giving 1.0.0, which is less than 1.0.4.
  EXPECT_LT(parse_version_parts("1.0.5-beta"), parse_version_parts("1.0.4"));
}

// Makes a path one shell word. The text must not contain a single quote, as none is escaped.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Builds an archive whose `quorvane` is a shell script that prints the given version whatever its
// arguments. That is enough to stand in for a real binary when it is asked for its version. The
// function returns void because the ASSERT macros leave it with a bare return.
void make_release(const std::string& folder, const std::string& archive, const std::string& printed) {
  fs::create_directories(folder);
  ASSERT_TRUE(atomic_write(folder + "/quorvane", "#!/bin/sh\necho 'quorvane " + printed + "'\n"));
  // tar records the mode, so the script is still executable once unpacked.
  fs::permissions(folder + "/quorvane", fs::perms(0755));
  // With -C the archive holds `quorvane` at its top level, with no folder in front.
  auto tar = testing::run_command("tar -czf " + quoted(archive) + " -C " + quoted(folder) + " quorvane");
  ASSERT_EQ(tar.status, 0) << tar.err;
}

// Gives each test its own copy of the executable, since an update replaces the file it was started
// from, along with its own release folder and HTTPS server.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"/site", "/install", "/tmp", "/bin", "/good", "/liar"}) fs::create_directories(root + dir);
    // The certificate signs itself, so the same file later serves as the trust list for the
    // client. The address has to be in subjectAltName as an IP, because that is where clients look
    // when the host is an address.
    auto cert = testing::run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " + quoted(root + "/key.pem") + " -out " +
        quoted(root + "/cert.pem"));
    ASSERT_EQ(cert.status, 0) << cert.err;
    make_release(root + "/good", site + "/release.tar.gz", "9.9.9");
    // This script still prints 1.0.4; a manifest that offers it as 9.9.9 has a matching checksum
    // but must fail the self-check.
    make_release(root + "/liar", site + "/liar.tar.gz", "1.0.4");
    fs::copy_file(QUORVANE_BIN, root + "/install/quorvane");
    // Messages name the resolved path, so a temporary folder reached through a link would not
    // match unless resolved here as well.
    install = canonical_path(root + "/install/quorvane").value();
    original = sha256_file(install).value();
    server = std::make_unique<testing::NodeFixture>("release_server.js",
                                                    std::vector<std::string>{root + "/key.pem", root + "/cert.pem", site});
    // The port is known once the server has started, which is why `host` is put together
    // afterwards; 0 means it did not start.
    ASSERT_NE(server->port(), 0) << server->error();
    host = "127.0.0.1:" + std::to_string(server->port());
  }

  // The manifest the host serves; null: none, so its fetch fails.
  void serve_manifest(const Json& manifest) {
    std::error_code ignored;
    // Removed first so that a null manifest does not leave the previous case's file being served.
    // A file that is not there is no error.
    fs::remove(site + "/cli.json", ignored);
    if (!manifest.is_null()) {
      ASSERT_TRUE(atomic_write(site + "/cli.json", to_json_text(manifest)));
    }
  }
  // The variables apply to this one run. TMPDIR points into the test's root so that leftovers can
  // be seen afterwards. `flags` is appended directly and needs its own leading space.
  testing::CommandResult update(const std::string& executable, const std::string& flags = "") {
    return testing::run_command("QUORVANE_RELEASE_HOST=" + host + " CURL_CA_BUNDLE=" + quoted(root + "/cert.pem") +
                                " TMPDIR=" + quoted(root + "/tmp") + " " + quoted(executable) + " update" + flags);
  }
  std::string digest(const std::string& file) { return sha256_file(site + "/" + file).value(); }

  // The order of these members matters: root is built from home and site from root. Destruction
  // runs backwards, so the server goes before the folder it serves.
  testing::TempHome home;
  std::string root = home.path();
  std::string site = root + "/site";
  std::string install;
  std::string original;  // the installed file's digest before any update
  std::string host;
  std::unique_ptr<testing::NodeFixture> server;
};

TEST_F(SelfUpdate, EveryRefusalLeavesTheInstalledFileAsItWas) {
  const std::string available = "Quorvane 9.9.9 is available (you have 1.0.4).\n";
  const std::string files = "https://" + host + "/files/";
  // The "available" line is printed before the address, digest and download are checked, so it
  // also appears in rows that fail there. In the row with a similar host, a 0 is added to the
  // port, as in 4000 becoming 40000; comparing the bare start of the address would let that
  // through.
  struct Case {
    std::string name;
    Json manifest;
    std::string flags;
    int status;
    std::string out;
    std::string err;  // the end of standard error
    bool previous_is_folder = false;
  } cases[] = {
      {"up to date", {{"version", "v1.0.4"}, {"url", files + "release.tar.gz"}, {"sha256", digest("release.tar.gz")}},
       "", 0, "Quorvane 1.0.4 is up to date.\n", ""},
      {"no version", {{"url", files + "release.tar.gz"}}, "", 0, "Quorvane 1.0.4 is up to date.\n", ""},
      {"check only", {{"version", "9.9.9"}, {"url", files + "release.tar.gz"}, {"sha256", digest("release.tar.gz")}},
       " --check", 0, available, ""},
      {"no manifest", nullptr, "", 1, "", "quorvane: could not reach https://" + host + "/releases/cli.json\n"},
      {"no sha256", {{"version", "9.9.9"}, {"url", files + "release.tar.gz"}}, "", 1, available,
       "quorvane: manifest has no sha256\n"},
      {"plain http",
       {{"version", "9.9.9"}, {"url", "http://" + host + "/files/release.tar.gz"}, {"sha256", digest("release.tar.gz")}},
       "", 1, available, "quorvane: refusing an update from outside " + host + "\n"},
      {"another host",
       {{"version", "9.9.9"}, {"url", "https://localhost:" + std::to_string(server->port()) + "/files/release.tar.gz"},
        {"sha256", digest("release.tar.gz")}},
       "", 1, available, "quorvane: refusing an update from outside " + host + "\n"},
      {"a host name that only starts alike",
       {{"version", "9.9.9"}, {"url", "https://" + host + "0/files/release.tar.gz"}, {"sha256", digest("release.tar.gz")}},
       "", 1, available, "quorvane: refusing an update from outside " + host + "\n"},
      {"upper-case digest",
       {{"version", "9.9.9"}, {"url", files + "release.tar.gz"}, {"sha256", [&] {
          // The digest is compared exactly as text, so the right value in capitals is a mismatch.
          std::string upper = digest("release.tar.gz");
          for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return upper;
        }()}},
       "", 1, available, "quorvane: checksum mismatch; nothing was changed\n"},
      {"failing self-check", {{"version", "9.9.9"}, {"url", files + "liar.tar.gz"}, {"sha256", digest("liar.tar.gz")}},
       "", 1, available, "quorvane: the downloaded binary failed its self-check; the previous version is unchanged\n"},
      {"redirect to plain http",
       {{"version", "9.9.9"}, {"url", "https://" + host + "/to-http/release.tar.gz"}, {"sha256", digest("release.tar.gz")}},
       "", 1, available, "quorvane: download failed; nothing was changed\n"},
      {"folder at the previous path",
       {{"version", "9.9.9"}, {"url", files + "release.tar.gz"}, {"sha256", digest("release.tar.gz")}}, "", 1, available,
       "quorvane: could not keep the previous binary at " + install + ".previous; nothing was changed\n", true},
  };
  // All rows share one installed file, so each must leave it untouched for the next row to mean
  // anything.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_manifest(c.manifest);
    // A folder with something in it can neither be overwritten by renaming a file onto it nor be
    // taken away by a plain remove.
    if (c.previous_is_folder) fs::create_directories(install + ".previous/inside");
    auto r = update(install, c.flags);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Other tools may write to standard error first, so just the end is compared; a row with an
    // empty text puts no condition on it.
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    // A vanished file gives an empty digest and fails the comparison, where reading the value
    // directly would not be possible.
    EXPECT_EQ(sha256_file(install).value_or(""), original);
    EXPECT_FALSE(fs::exists(install + ".new"));
    EXPECT_EQ(fs::exists(install + ".previous"), c.previous_is_folder);
    EXPECT_TRUE(fs::is_empty(root + "/tmp")) << "the working folder is removed";
    // Clears the blocking folder, so that a later row would start without one.
    fs::remove_all(install + ".previous");
  }
}

// Reached through a symbolic link, the link's target is replaced and the previous copy kept beside it.
TEST_F(SelfUpdate, ValidReleaseReplacesTheExecutable) {
  serve_manifest({{"version", "9.9.9"}, {"url", "https://" + host + "/files/release.tar.gz"},
                  {"sha256", digest("release.tar.gz")}});
  fs::create_symlink(install, root + "/bin/quorvane");
  auto r = update(root + "/bin/quorvane");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Quorvane 9.9.9 is available (you have 1.0.4).\nUpdated to Quorvane 9.9.9. The previous binary is "
                   "kept at " + install + ".previous. The daemon restarts on next use.\n");
  EXPECT_EQ(r.err, "");
  // The link itself must survive; replacing it with a file would leave the real installation at
  // the old version.
  EXPECT_TRUE(fs::is_symlink(root + "/bin/quorvane"));
  EXPECT_EQ(sha256_file(install + ".previous").value_or(""), original);
  EXPECT_FALSE(fs::exists(install + ".new"));
  // Started through the link, the new script answers, which shows that the link still leads to the
  // replaced file.
  auto version = testing::run_command(quoted(root + "/bin/quorvane") + " version");
  EXPECT_EQ(version.out, "quorvane 9.9.9\n");
  EXPECT_EQ(fs::status(install).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

}  // namespace
}  // namespace quorvane
