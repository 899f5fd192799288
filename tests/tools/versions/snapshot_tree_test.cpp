/*
 * Builds small folder trees on disk and checks the digest and the list of external references that
 * hash_snapshot_tree returns for them. The digest tests change one property at a time and compare
 * with an earlier digest, while the link tests read the references in entry order. Other tests
 * expect a refusal when the tree holds private state or a special file, or when the root is no
 * folder. Each test gets its own temporary home, with the hashed tree in a subfolder so that files
 * can also be placed outside it.
 */
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_home.h"
#include "tools/versions/snapshot_tree.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

struct SnapshotTreeTest : ::testing::Test {
  testing::TempHome home;
  std::string root = home.file("tree");
  // Permissions are part of the digest, so the mode is set explicitly; otherwise the umask of the
  // machine would change the fixed digests.
  void SetUp() override {
    fs::create_directories(root);
    ::chmod(root.c_str(), 0755);
  }
  // The mode applies to the file alone. Parent folders created on the way keep what the umask
  // gives them.
  std::string put(const std::string& rel, const std::string& bytes, mode_t mode = 0644) {
    std::string path = root + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // The target is stored as given and need not exist, so dangling and escaping links can be made
  // too.
  void link(const std::string& target, const std::string& rel) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), (root + "/" + rel).c_str()), 0);
  }
  SnapshotTree hash() {
    auto h = hash_snapshot_tree(root);
    EXPECT_TRUE(h) << h.error().text();
    return h.value_or(SnapshotTree{});
  }
};

TEST_F(SnapshotTreeTest, ReproducesTheReferenceVectors) {
  // The first vector is the digest of the empty root with mode 0755. The second adds one file with
  // mode 0644, so both depend on the modes set by the helpers.
  EXPECT_EQ(hash().sha256, "2e1156de5746cd07e3b6ebb37853f563ae3be1ff5a83f9e292fb331cafccefc7");
  put("a", "abc");
  auto one_file = hash();
  EXPECT_EQ(one_file.sha256, "f5ff9bcbd8c23176b861b678c7cb93cc7404f4960d6affb190cc002109bca7bf");
  EXPECT_EQ(one_file.external_references, Json::array());
}

TEST_F(SnapshotTreeTest, PermissionsLinkTargetsAndNamesCountButTimesDoNot) {
  std::string file = put("sub/tool.sh", "echo hi\n", 0755);
  link("tool.sh", "sub/run");
  std::string before = hash().sha256;

  // The first entry is the access time and the second the modification time, both far from the
  // current time, so a digest that included times would differ.
  struct timeval times[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
  ASSERT_EQ(::utimes((root + "/sub").c_str(), times), 0);
  EXPECT_EQ(hash().sha256, before);

  // Each change is undone before the next, and the digest must return to its old value, so every
  // difference is due to one change. The link target case goes from "tool.sh" to "./tool.sh": both
  // reach the same file, but the spelling counts. An empty hidden folder counts as well.
  struct Change {
    const char* what;
    std::function<void()> apply, undo;
  } changes[] = {
      {"file mode", [&] { ::chmod(file.c_str(), 0700); }, [&] { ::chmod(file.c_str(), 0755); }},
      {"folder mode", [&] { ::chmod((root + "/sub").c_str(), 0700); }, [&] { ::chmod((root + "/sub").c_str(), 0755); }},
      {"link target",
       [&] { fs::remove(root + "/sub/run"); link("./tool.sh", "sub/run"); },
       [&] { fs::remove(root + "/sub/run"); link("tool.sh", "sub/run"); }},
      {"rename", [&] { fs::rename(file, root + "/sub/tool2.sh"); }, [&] { fs::rename(root + "/sub/tool2.sh", file); }},
      {"empty folder", [&] { fs::create_directory(root + "/.hidden"); }, [&] { fs::remove(root + "/.hidden"); }},
  };
  for (const auto& change : changes) {
    change.apply();
    EXPECT_NE(hash().sha256, before) << change.what;
    change.undo();
    EXPECT_EQ(hash().sha256, before) << change.what;
  }
}

TEST_F(SnapshotTreeTest, EntriesComeInComponentOrder) {
  // Only links are reported, in entry order, so absolute links name the order.
  fs::create_directories(root + "/a/b");
  // Names are compared folder by folder, not as whole paths. By bytes of the full path, "a-b" and
  // "a.txt" would precede "a/b/c", since '-' and '.' sort before '/'. By component, "a" is a
  // prefix of both and comes first. Uppercase "B" sorts before all lowercase names.
  for (const char* rel : {"b", "ab", "a.txt", "a-b", "a/b/c", "B"}) link("/" + std::string(rel), rel);
  std::vector<std::string> order;
  for (const auto& ref : hash().external_references) order.push_back(ref["path"]);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a/b/c", "a-b", "a.txt", "ab", "b"}));
}

// What a link leads to outside the folder is never looked up: a link to an existing host file and one
// to nothing are reported alike, as written.
TEST_F(SnapshotTreeTest, LinksLeavingTheFolderAreReportedAsWritten) {
  put("data/file.txt", "x");
  std::string outside = home.file("outside.txt");
  std::ofstream(outside) << "secret";
  // The root is made canonical so that the absolute link really leads back into the tree. It is
  // reported all the same, because an absolute target is tied to this place on the host.
  std::string canonical_root = fs::canonical(root);
  link("data/file.txt", "inside");
  // A link to a link that ends at a file inside the folder is not reported, so neither "inside"
  // nor "chain" appears in the list.
  link("inside", "chain");
  link(canonical_root + "/data/file.txt", "absolute");
  link("missing.txt", "dangling");
  link("../outside.txt", "escaping");
  link("../no-such-file.txt", "escaping-nowhere");
  link("..", "up");
  // This path leaves the folder through another link, "up". The file it reaches exists, yet the
  // entry reads the same as for a missing one.
  link("up/outside.txt", "via");

  auto refs = hash().external_references;
  std::vector<std::string> paths;
  for (const auto& ref : refs) paths.push_back(ref["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"absolute", "dangling", "escaping", "escaping-nowhere", "up", "via"}));
  const std::string leaves = "not resolved: the link leads outside the published folder";
  EXPECT_EQ(refs[0], (Json{{"path", "absolute"},
                           {"target", canonical_root + "/data/file.txt"},
                           {"target_contents", "not included in this snapshot"},
                           {"source_resolution", nullptr},
                           {"resolution_status", "unresolved"},
                           {"resolution_error", leaves}}));
  EXPECT_EQ(refs[1]["resolution_status"], "unresolved");
  // The dangling link stays inside the folder, so it is looked up and carries the system's error
  // instead of the text about leaving.
  EXPECT_EQ(refs[1]["resolution_error"], "No such file or directory (os error 2)");
  for (size_t i : {2u, 3u, 4u, 5u}) {
    EXPECT_EQ(refs[i]["source_resolution"], nullptr) << refs[i];
    EXPECT_EQ(refs[i]["resolution_error"], leaves) << refs[i];
  }

  // A name that is not UTF-8 is reported with its bytes.
  fs::remove(root + "/inside");
  // Removing "inside" leaves "chain" dangling, so the six earlier references grow by "chain" and
  // by this link to eight. The byte fe is shown as the replacement character in path and kept
  // exactly in the hex form: 62 61 64 fe. The target is plain ASCII and needs no hex form.
  link("/etc", std::string("bad\xfe"));
  auto with_bad_name = hash().external_references;
  ASSERT_EQ(with_bad_name.size(), 8u);
  EXPECT_EQ(with_bad_name[1]["path"], "bad\xEF\xBF\xBD");
  EXPECT_EQ(with_bad_name[1]["path_bytes_hex"], "626164fe");
  EXPECT_FALSE(with_bad_name[1].contains("target_bytes_hex"));
}

TEST_F(SnapshotTreeTest, ThePrivateStateUnderAnyNameFailsTheHash) {
  put("ok.txt", "fine");
  fs::create_directories(home.file("secrets"));
  for (std::string secret : {"token", "secrets/provider.key"}) {
    SCOPED_TRACE(secret);
    std::ofstream(home.file(secret)) << "secret";
    // A hard link is the same file under another name, so a check of names or paths inside the
    // tree would not notice it.
    fs::create_hard_link(home.file(secret), root + "/copy");
    auto refused = hash_snapshot_tree(root);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "forbidden");
    // The name is freed for the next round; creating the second hard link would fail if it were
    // still there.
    fs::remove(root + "/copy");
  }
}

TEST_F(SnapshotTreeTest, SpecialFilesAndMissingFoldersFail) {
  put("ok.txt", "fine");
  fs::create_directories(root + "/deep/er");
  // The message spells the canonical path, so the expected text is built from it. The pipe lies
  // two folders down to show that the walk reaches nested entries.
  std::string fifo = fs::canonical(root).string() + "/deep/er/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto special = hash_snapshot_tree(root);
  ASSERT_FALSE(special);
  EXPECT_EQ(special.error().code, "invalid");
  EXPECT_EQ(special.error().message,
            "Cannot snapshot live special file " + fifo + ". Publish regular content or an archive.");

  auto missing = hash_snapshot_tree(root + "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io");
  // A regular file as root gives the same "io" error as an absent one, unlike the "invalid" for
  // unsuitable content.
  auto not_folder = hash_snapshot_tree(root + "/ok.txt");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().code, "io");
}

}  // namespace
}  // namespace quorvane
