#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/clone.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace quorvane {
namespace {

// Whatever way the file system offers, the target gets the whole content and the source's mode bits but
// the set-id ones, even when the source's offset has moved on.
TEST(CloneTest, TheTargetGetsTheWholeContentAndTheSourcesModeBitsButSetId) {
  testing::TempHome home;
  std::string content(300'000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const std::pair<mode_t, mode_t> modes[] = {{0754, 0754}, {04755, 0755}, {02750, 0750}, {06711, 0711}, {01777, 01777}};
  for (auto [mode, kept] : modes) {
    SCOPED_TRACE(mode);
    std::string source = home.file("source.bin"), target = home.file("target.bin");
    ::unlink(target.c_str());
    ASSERT_TRUE(atomic_write(source, content));
    ASSERT_EQ(::chmod(source.c_str(), mode), 0);
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in);
    char skip[1000];
    ASSERT_EQ(::read(in.get(), skip, sizeof skip), static_cast<ssize_t>(sizeof skip));
    UniqueFd out(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    auto copied = clone_or_copy_file(in.get(), out.get());
    ASSERT_TRUE(copied) << copied.error().text();
    ASSERT_TRUE(flush_file(out.get()));
    EXPECT_EQ(read_regular_file(target).value_or(""), content);
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, kept);
  }
}

}  // namespace
}  // namespace quorvane
