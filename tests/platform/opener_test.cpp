/*
 * Writes forwarding pages into the private run directory and checks their names, permissions,
 * content and lifetime. The single test is one sequence: two opens, an ageing of the first page, a
 * third open that sweeps it, a full removal and a refused address, so each step depends on the
 * pages left by the one before.
 */
#include "platform/opener.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

size_t open_pages() {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(private_run_dir()))
    n += entry.path().filename().string().starts_with("open_");
  return n;
}

TEST(Opener, EachOpenWritesItsOwnPrivatePageAndOldPagesGo) {
  testing::TempHome home;
  const std::string address = "http://127.0.0.1:4711/?code=0123456789abcdef";
  auto first = write_open_page(address);
  auto second = write_open_page(address);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(fs::path(*first).parent_path(), fs::path(private_run_dir()));
  struct stat st{};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The mask drops the file type bits, leaving owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_NE(read_regular_file(*first).value_or("").find("url=" + address + "\""), std::string::npos);

  // A page two minutes old goes with the next open; a fresh one stays for its browser.
  struct timeval old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimes(first->c_str(), old), 0);
  ASSERT_TRUE(atomic_write(private_run_dir() + "/other.html", "kept"));
  auto third = write_open_page(address);
  ASSERT_TRUE(third);
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_TRUE(fs::exists(*second));
  // The second and third pages; other.html lacks the open_ prefix and is not counted.
  EXPECT_EQ(open_pages(), 2u);

  remove_open_pages(std::chrono::seconds(0));
  EXPECT_EQ(open_pages(), 0u);
  EXPECT_TRUE(fs::exists(private_run_dir() + "/other.html")) << "only forwarding pages are removed";

  EXPECT_FALSE(write_open_page("http://127.0.0.1:1/\"><script>"));
  EXPECT_EQ(open_pages(), 0u);
}

}  // namespace
}  // namespace quorvane
