// GET /file against a running daemon, and the content type and private-file rules it serves by.

#include "server/data_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/client/http_client.h"
#include "support/daemon_fixture.h"
#include "support/raw_socket.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Asks a running daemon for files through GET /file and tests the rules behind the route directly.
// The fixture writes files into the daemon's data folder, percent-encodes their paths into the
// query and sends the owner's token. Replies are read parsed where status and body are enough, and
// raw where the order of the head or the end of the connection matters. The later tests call the
// byte range, content type and private-file functions without a daemon. The header block below is
// compared as one string, so a changed order or value fails every test that uses it.
constexpr std::string_view kHeaders =
    "Content-Security-Policy: sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'\r\n"
    "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n";

std::string encode_path(std::string_view path) {
  std::string out;
  // Bytes are taken as unsigned because isalnum is undefined for negative values, and because 0x89
  // must come out as %89. Slashes stay as they are, a space becomes %20 and a NUL byte becomes
  // %00, which lets a test send one inside a path.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

class DataFileTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since the next line reads the home it made.
    DaemonTest::SetUp();
    // Resolves links in the temporary folder's own path, so the paths the tests build are real
    // ones and a refusal can't be due to a link above the folder.
    data = fs::canonical(home->path()).string();
  }
  static std::string target(std::string_view path) { return "/file?path=" + encode_path(path); }
  HttpHeaderList bearer() const { return {{"Authorization", "Bearer " + daemon->token()}}; }
  // Written by hand so that a test can send it over a raw socket and see the reply byte for byte,
  // or stop reading halfway.
  std::string raw_request(std::string_view path) const {
    return "GET " + target(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + daemon->token() +
           "\r\n\r\n";
  }
  testing::RpcReply get(std::string_view path) const {
    return testing::to_rpc_reply(
        http_request(daemon->owner_port(), "GET", target(path), bearer(), {}, std::chrono::seconds(30)));
  }
  // The whole raw reply, head included.
  std::string get_raw(std::string_view path) const { return testing::raw_exchange(daemon->owner_port(), raw_request(path)); }
  // Creates missing parent folders and replaces an existing file. Returns the absolute path, ready
  // to be passed to get.
  std::string put(const std::string& rel, std::string_view bytes) const {
    std::string path = data + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
    // so the daemon can read the whole file once put returns.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string data;
};

TEST_F(DataFileTest, PrivateOutsideMissingAndFoldersAnswerTheSame404) {
  // The name begins with the data folder's own path, so a check that compares only the start of
  // the text, without a separator, would let it through.
  const std::string outside = home->path() + "-outside.txt";
  { std::ofstream(outside) << "outside"; }
  // A shared_ptr runs its deleter even when it holds null, so the outside file is removed however
  // the test ends.
  std::shared_ptr<void> cleanup(nullptr, [&](void*) { fs::remove(outside); });
  // The database's -wal and -shm are the live daemon's own (the shared index is mapped into memory), so
  // they are asked for as they are, never overwritten.
  for (const char* rel : {"secrets/openai", "run/x.sock.txt", "runbook.md", "secretsfile.txt",
                          "economies/eco_1/token", "economies/eco_1/daemon.json", "economies/eco_1/notes.db"})
    put(rel, "private");
  // The link itself lies in the data folder but leads out of it, so a check of the name alone
  // would serve the outside text.
  fs::create_symlink(outside, data + "/leads-out.txt");
  // Here a folder in the middle of the path is the link, not the last part.
  fs::create_symlink("/etc", data + "/etc-link");
  // The strings are std::string because two of them hold a NUL byte, where a plain C string would
  // end.
  const std::string cases[] = {
      data + "/token",
      data + "/owner.json",
      data + "/quorvane.db",
      data + "/quorvane.db-wal",
      data + "/quorvane.db-shm",
      data + "/secrets/openai",
      data + "/run/x.sock.txt",
      data + "/runbook.md",
      data + "/secretsfile.txt",
      data + "/economies/eco_1/token",
      data + "/economies/eco_1/daemon.json",
      data + "/economies/eco_1/notes.db",
      data + "/economies/eco_1",
      data,
      data + "/missing.txt",
      data + "/leads-out.txt",
      data + "/etc-link/hostname",
      data + "/../" + fs::path(outside).filename().string(),
      outside,
      "/etc/hostname",
      "relative.txt",
      "",
      // The system would read only up to the NUL byte, while the name after it chose the content type.
      data + "/report.pdf" + std::string(1, '\0') + ".html",
      data + "/report.pdf" + std::string(1, '\0'),
  };
  // The file must exist, so that the two NUL cases are refused for the NUL byte and not because
  // nothing is there. The request after the loop proves that the plain name works.
  put("report.pdf", "%PDF");
  for (const auto& path : cases) {
    auto r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    // One and the same body for all cases keeps a caller from learning whether a refused file
    // exists.
    EXPECT_EQ(r.body, (Json{{"error", {{"code", "not_found"}, {"message", "file is outside Quorvane's data folder or missing"}}}}))
        << path;
  }
  EXPECT_EQ(get(data + "/report.pdf").status, 200) << "the file itself is served";
}

TEST_F(DataFileTest, ServesRegularFilesWithTheirTypeAndTheSandboxHeaders) {
  // HTML inside the data folder goes out as plain text, so a browser shows the script instead of
  // running it.
  const std::string page = put("economies/eco_1/page.html", "<script>alert(1)</script>");
  put("attachments/ab/abcdef012345-shot.png", "\x89PNG fake");
  // A link whose target is also inside the data folder is followed, unlike the links that lead out
  // of it.
  fs::create_symlink(data + "/attachments/ab/abcdef012345-shot.png", data + "/economies/eco_1/link.png");
  fs::create_symlink(page, data + "/economies/eco_1/page-as.txt.PDF");
  struct Case {
    std::string path;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {page, "text/plain; charset=utf-8", "<script>alert(1)</script>"},
      {data + "/attachments/ab/abcdef012345-shot.png", "image/png", "\x89PNG fake"},
      {data + "/economies/eco_1/link.png", "image/png", "\x89PNG fake"},
      // The type comes from the path as the client sent it, not from where a link leads.
      {data + "/economies/eco_1/page-as.txt.PDF", "application/pdf", "<script>alert(1)</script>"},
      {data + "/economies/eco_1/../eco_1/page.html", "text/plain; charset=utf-8", "<script>alert(1)</script>"},
  };
  for (const auto& c : cases) {
    std::string raw = get_raw(c.path);
    // The comparison starts at the first byte, so it fixes the order too: status line, content
    // type, then the fixed headers.
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\nContent-Type: " + c.type + "\r\n" + std::string(kHeaders)))
        << c.path << "\n" << raw;
    EXPECT_NE(raw.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos) << raw;
    // Everything after the first blank line must equal the file, so extra bytes after the body
    // fail as well.
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), c.body) << c.path;
  }
  put("empty.txt", "");
  auto empty = get(data + "/empty.txt");
  // A file of zero bytes is a normal 200 and not a missing file.
  EXPECT_EQ(empty.status, 200);
}

// A file is sent in pieces as it is read: all of a large one arrives, and one that shrinks while it is
// sent ends the connection short of the length the head announced.
TEST_F(DataFileTest, LargeFilesAreSentInPiecesAndAShrinkingOneEndsEarly) {
  constexpr off_t kSize = off_t{64} << 20;
  const std::string path = data + "/large.bin";
  {
    std::string bytes(size_t{3} << 20, '\0');
    // The pattern shifts by one every 4096 bytes: byte 0 is 0 and byte 4096 is 1. A block sent
    // twice or left out between its neighbours therefore shows.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    put("medium.bin", bytes);
    auto r = http_request(daemon->owner_port(), "GET", target(data + "/medium.bin"), bearer(), {}, std::chrono::seconds(30));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Compared inside EXPECT_TRUE so that a failure doesn't print 3 MiB twice.
    EXPECT_TRUE(r->body == bytes);
  }
  UniqueFd file(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  // Growing the file with ftruncate gives it 64 MiB of zeros without writing them.
  ASSERT_EQ(::ftruncate(file.get(), kSize), 0);
  auto fd = testing::connect_raw(daemon->owner_port());
  testing::send_raw(fd.get(), raw_request(path));
  std::string head = testing::read_through(fd.get(), "\r\n\r\n");
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos) << head;
  // The reader has not read on, so the sender waits with most of the file unsent.
  ASSERT_EQ(::ftruncate(file.get(), 1 << 20), 0);
  std::string rest = testing::read_to_close(fd.get());
  // Reading up to the blank line may have taken some of the body along, and this adds those bytes
  // to the rest. With a head text of 200 bytes whose body starts at 170, 30 are added.
  const size_t received = rest.size() + head.size() - (head.find("\r\n\r\n") + 4);
  // The length was promised before the file shrank. Fewer bytes followed by a close is the only
  // way left to show that the body is incomplete.
  EXPECT_LT(received, static_cast<size_t>(kSize));
  EXPECT_GT(received, 0u);
}

// One byte range is sent as asked, cut to the file's end; what is not one range gets the whole file.
TEST_F(DataFileTest, ARangeRequestGetsOnlyThoseBytes) {
  std::string bytes(100000, 'x');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  const std::string path = put("economies/eco_1/b.js", bytes);
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  // The last position of a range is inclusive, so 0-65535 is 65536 bytes. A suffix of 5 on 100000
  // bytes starts at 99995, and an end of 200000 is cut to 99999. A start at 100000 is just past
  // the last byte and gives 416 with the size alone. Two ranges, or a unit other than bytes, give
  // the whole file with 200.
  const Case cases[] = {
      {"bytes=0-65535", 206, "bytes 0-65535/100000", bytes.substr(0, 65536)},
      {"bytes=99990-200000", 206, "bytes 99990-99999/100000", bytes.substr(99990)},
      {"bytes=-5", 206, "bytes 99995-99999/100000", bytes.substr(99995)},
      {"bytes=100000-", 416, "bytes */100000", ""},
      {"bytes=0-1,5-6", 200, "", bytes},
      {"lines=0-5", 200, "", bytes},
  };
  for (const auto& c : cases) {
    std::string raw = testing::raw_exchange(
        daemon->owner_port(), "GET " + target(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                  daemon->token() + "\r\nRange: " + c.range + "\r\n\r\n");
    // Keeps the line break of the last header, so a search for the end of any header line finds
    // one.
    const std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
    EXPECT_TRUE(head.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << c.range << "\n" << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n" + std::string(kHeaders)), std::string::npos)
        << c.range << "\n" << head;
    const size_t at = head.find("\r\nContent-Range: ");
    // The line break plus "Content-Range: " is 17 characters, so the value starts there and runs
    // to the next line break. No such header gives an empty string, which the 200 cases expect.
    const std::string content_range = at == std::string::npos ? "" : head.substr(at + 17, head.find("\r\n", at + 2) - at - 17);
    EXPECT_EQ(content_range, c.content_range) << c.range;
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), c.body) << c.range;
  }
}

TEST(DataFileRulesTest, RequestedByteRanges) {
  struct Case {
    const char* header;
    uint64_t size;
    // No value means that the header is ignored and the whole file is sent. That differs from a
    // range marked unsatisfiable, which is an error for the client.
    std::optional<ByteRange> want;
  };
  // With size 10, "-3" gives 7 to 9, and "-30" is cut to the whole file. A start at 10 or a suffix
  // of 0 selects no byte and is unsatisfiable. A reversed range, or a number too large to hold, is
  // ignored. For an empty file even a well-formed range is ignored.
  const Case cases[] = {
      {"bytes=0-65535", 1 << 20, ByteRange{0, 65535, false}},
      {"BYTES=0-65535", 10, ByteRange{0, 9, false}},
      {"bytes=5-", 10, ByteRange{5, 9, false}},
      {"bytes=-3", 10, ByteRange{7, 9, false}},
      {"bytes=-30", 10, ByteRange{0, 9, false}},
      {"bytes=10-20", 10, ByteRange{0, 0, true}},
      {"bytes=-0", 10, ByteRange{0, 0, true}},
      {"bytes=0-65535", 0, std::nullopt},
      {"bytes=5-4", 10, std::nullopt},
      {"bytes=0-1,4-5", 10, std::nullopt},
      {"bytes=a-b", 10, std::nullopt},
      {"bytes=", 10, std::nullopt},
      {"bytes=99999999999999999999-", 10, std::nullopt},
      {"items=0-5", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = requested_byte_range(c.header, c.size);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
    if (!got) continue;
    EXPECT_EQ(got->unsatisfiable, c.want->unsatisfiable) << c.header;
    // The bounds mean nothing in an unsatisfiable range, so they are compared only for one that
    // can be sent.
    if (!got->unsatisfiable) {
      EXPECT_EQ(std::pair(got->first, got->last), std::pair(c.want->first, c.want->last)) << c.header;
    }
  }
}

TEST(DataFileRulesTest, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Case doesn't matter and the last extension decides, so "a.tar.gz" falls to the default type. A
  // bare "md" counts as that extension, while a dot in a folder name, as in "/d.png/file", gives
  // the file no type.
  const Case cases[] = {
      {"a.md", "text/plain; charset=utf-8"},      {"/x/y.TOML", "text/plain; charset=utf-8"},
      {"index.htm", "text/plain; charset=utf-8"}, {"md", "text/plain; charset=utf-8"},
      {"a.PnG", "image/png"},                     {"a.jpeg", "image/jpeg"},
      {"a.jpg", "image/jpeg"},                    {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},                   {"a.svg", "image/svg+xml"},
      {"a.pdf", "application/pdf"},               {"a.json", "application/json"},
      {"a.tar.gz", "application/octet-stream"},   {"a.", "application/octet-stream"},
      {"", "application/octet-stream"},           {"/d.png/file", "application/octet-stream"},
      {"a.exe", "application/octet-stream"},      {"a.jsonx", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for_path(c.path), c.type) << c.path;
}

TEST(DataFileRulesTest, PrivateServiceFiles) {
  struct Case {
    const char* path;
    bool is_private;
  };
  // Some names are private at any depth, such as token, daemon.lock and files ending in .db. The
  // run and secrets rules look only at the start of the first name under the folder:
  // "/d/runbook.md" is private, "/d/x/run/y" is not. The -wal and -shm files are private for
  // quorvane.db but not for a.db. "/dd/token" is false because it isn't under "/d" at all.
  const Case cases[] = {
      {"/d/token", true},           {"/d/e/f/token", true},          {"/d/secrets", true},
      {"/d/secrets/k", true},       {"/d/runbook.md", true},         {"/d/run/x", true},
      {"/d/owner.json", true},      {"/d/x/daemon.lock", true},      {"/d/x/y.db", true},
      {"/d/quorvane.db-wal", true}, {"/d/x/quorvane.db-shm", true},  {"/d/notes.md", false},
      {"/d/x/run/y", false},        {"/d/x/token.txt", false},       {"/d/a.db-wal", false},
      {"/d", false},                {"/dd/token", false},            {"/elsewhere/token", false},
      {"/d/x/secrets.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_service_file(c.path, "/d"), c.is_private) << c.path;
}

}  // namespace
}  // namespace quorvane
