/*
 * Stores files by content hash through snapshot_object and checks the result on disk. The fixture
 * writes one source file under a temporary home. The tests then compare the returned reference,
 * the stored bytes and mode, and what else lies in the object's folder. The hash and size are
 * supplied by the caller, so the refusal cases can pass values that disagree with the file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "capabilities/authorship/objects.h"
#include "support/temp_home.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

struct ObjectsTest : ::testing::Test {
  testing::TempHome home;
  // Initializers run in declaration order, so home must stay above source and content above hash.
  // SetUp writes the file once all four exist.
  std::string source = home.file("notes.md");
  std::string content = "# notes\nfirst draft\n";
  std::string hash = sha256_hex(content);

  void SetUp() override { ASSERT_TRUE(atomic_write(source, content)); }
  // Files of the object's folder other than the object itself.
  std::vector<std::string> leftovers(const std::string& h) {
    std::vector<std::string> names;
    // With an error_code, opening a missing folder gives an empty range instead of throwing, so an
    // object whose folder was not created has no leftovers.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(object_path(h)).parent_path(), ec))
      if (e.path().filename() != h) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(ObjectsTest, AFileIsStoredUnderItsHashWithItsModeBits) {
  // Setting the mode explicitly keeps the expected 0640 independent of the umask and of the mode
  // atomic_write chose.
  ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
  auto ref = snapshot_object(source, hash, content.size());
  ASSERT_TRUE(ref) << ref.error().text();
  EXPECT_EQ(*ref, "object:" + hash);
  // The path is built by hand to pin the layout apart from object_path: a hash starting with "ab"
  // belongs in objects/ab/ under its full name.
  std::string stored = home.path() + "/objects/" + hash.substr(0, 2) + "/" + hash;
  EXPECT_EQ(object_path(hash), stored);
  EXPECT_EQ(read_regular_file(stored).value_or(""), content);
  struct stat st{};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(fs::path(stored).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(leftovers(hash).empty());

  // Stored content is verified, not copied again.
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  // An equal inode after the second call shows the stored file stayed in place; a fresh copy
  // renamed over it would bring another inode.
  ino_t inode = st.st_ino;
  ASSERT_TRUE(snapshot_object(source, hash, content.size()));
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
}

TEST_F(ObjectsTest, ADamagedObjectIsReplacedByAVerifiedCopy) {
  ASSERT_TRUE(snapshot_object(source, hash, content.size()));
  std::string stored = object_path(hash);
  // The source stays intact, so the second snapshot has good bytes to restore from. The damaged
  // object differs in both length (8 bytes against 20) and hash.
  ASSERT_TRUE(atomic_write(stored, "tampered"));
  auto ref = snapshot_object(source, hash, content.size());
  ASSERT_TRUE(ref) << ref.error().text();
  EXPECT_EQ(read_regular_file(stored).value_or(""), content);
  EXPECT_TRUE(leftovers(hash).empty());
}

TEST_F(ObjectsTest, RefusalsStoreNothing) {
  std::string folder = home.file("folder");
  fs::create_directories(folder);
  std::string link = home.file("link.md");
  fs::create_symlink(source, link);
  std::string upper = hash;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string source, hash;
    uint64_t size;
    std::string code, message;  // message: a prefix
  };
  // The first two cases fail on the form of the hash. The size case passes 21 for a 20-byte file
  // with the right hash, so the size must be compared as well. An empty message prefix matches any
  // text, which leaves those cases to the code.
  std::vector<Case> cases = {
      {"not a hash", source, "abc", content.size(), "snapshot_identity",
       "An immutable snapshot requires an actual SHA-256 content hash"},
      {"not hexadecimal", source, std::string(64, 'g'), content.size(), "snapshot_identity",
       "An immutable snapshot requires an actual SHA-256 content hash"},
      {"a folder", folder, hash, 0, "invalid", "An immutable snapshot needs a regular saved file"},
      {"a link is not followed", link, hash, content.size(), "invalid",
       "An immutable snapshot needs a regular saved file"},
      {"a missing file", home.file("gone.md"), hash, content.size(), "io", ""},
      {"another content than hashed", source, sha256_hex("older"), content.size(), "snapshot_changed", ""},
      {"another size than measured", source, hash, content.size() + 1, "snapshot_changed", ""},
      {"upper-case hexadecimal", source, upper, content.size(), "snapshot_changed", ""},
  };
  for (const auto& c : cases) {
    auto ref = snapshot_object(c.source, c.hash, c.size);
    ASSERT_FALSE(ref) << c.name;
    EXPECT_EQ(ref.error().code, c.code) << c.name << ": " << ref.error().text();
    EXPECT_TRUE(ref.error().message.starts_with(c.message)) << c.name << ": " << ref.error().message;
    if (c.code == "snapshot_changed") {
      // The copy was checked: the message names the temporary file, which is gone.
      std::string folder_of = fs::path(object_path(c.hash)).parent_path().string();
      // The temporary copy sits beside the object's final path under a dot name built from the
      // supplied hash.
      EXPECT_TRUE(ref.error().message.starts_with(folder_of + "/." + c.hash + ".snapshot_")) << ref.error().message;
      EXPECT_TRUE(ref.error().message.ends_with(
          " does not match its recorded content hash/size; no retrievable version was claimed"));
      EXPECT_TRUE(leftovers(c.hash).empty()) << c.name;
    }
    // No case stores anything, so the fixture's hash, shared by several rows, must still have no
    // object after each of them.
    EXPECT_FALSE(fs::exists(object_path(c.hash.size() >= 2 ? c.hash : "xx"))) << c.name;
  }
}

}  // namespace
}  // namespace quorvane
