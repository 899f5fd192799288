// POST /upload against a running daemon, and the name rules of the attachment store.

#include "server/attachments.h"

#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/client/http_client.h"
#include "support/daemon_fixture.h"
#include "support/raw_socket.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// The marker differs from the contents the tests expect, so a missing file fails the comparison
// and shows why.
std::string file_bytes(const std::string& path) { return read_regular_file(path).value_or("<unreadable>"); }

// Every regular file below the folder, by path.
std::vector<std::string> files_below(const std::string& folder) {
  std::vector<std::string> out;
  // A folder that does not exist sets the error code and gives an empty list, so a store that was
  // never created counts as holding no files.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path().string());
  }
  // Directory order is not defined; sorting lets the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

class UploadTest : public testing::DaemonTest {
 protected:
  testing::RpcReply upload(std::string_view target, std::string_view body, HttpHeaderList headers = {}) {
    // As no headers means the owner, an agent's upload must pass its own.
    if (headers.empty()) headers = {{"Authorization", "Bearer " + daemon->token()}};
    return testing::to_rpc_reply(
        http_request(daemon->owner_port(), "POST", target, headers, body, std::chrono::seconds(60)));
  }
  std::string attachments() const { return home->file("attachments"); }
};

TEST_F(UploadTest, SameBytesKeepOneIdAndOneFilePerName) {
  const std::string bytes = "%PDF-1.4 quarterly report";
  const std::string sha = sha256_hex(bytes);
  auto first = upload("/upload?name=report.pdf", bytes);
  ASSERT_EQ(first.status, 200) << first.body;
  // The digest sets the place: its first 2 digits name the folder and its first 12 start the file
  // name, while the id uses the first 16. The name the user gave changes the path but not the id.
  const std::string path = attachments() + "/" + sha.substr(0, 2) + "/" + sha.substr(0, 12) + "-report.pdf";
  EXPECT_EQ(first.body, (Json{{"result",
                               {{"id", "att_" + sha.substr(0, 16)},
                                {"mime", "application/pdf"},
                                {"name", "report.pdf"},
                                {"path", path},
                                {"sha256", sha},
                                {"size", bytes.size()}}}}));
  EXPECT_EQ(file_bytes(path), bytes);
  EXPECT_EQ(upload("/upload?name=report.pdf", bytes).body, first.body);
  EXPECT_EQ(files_below(attachments()), std::vector<std::string>{path});

  auto copy = upload("/upload?name=copy.pdf", bytes);
  ASSERT_EQ(copy.status, 200);
  EXPECT_EQ(copy.body["result"]["id"], first.body["result"]["id"]);
  const std::string copy_path = attachments() + "/" + sha.substr(0, 2) + "/" + sha.substr(0, 12) + "-copy.pdf";
  EXPECT_EQ(copy.body["result"]["path"], copy_path);
  EXPECT_EQ(files_below(attachments()), (std::vector<std::string>{copy_path, path}));

  // A file already in place is reused as it stands, never rewritten.
  { std::ofstream(path, std::ios::trunc) << "kept"; }
  // The reply still gives the hash and size of the uploaded bytes, although the file on disk now
  // says "kept".
  EXPECT_EQ(upload("/upload?name=report.pdf", bytes).body, first.body);
  EXPECT_EQ(file_bytes(path), "kept");
}

TEST_F(UploadTest, NamesAreSanitisedCutAndTyped) {
  struct Case {
    std::string target;
    std::string name;    // in the record
    std::string stored;  // after the hash prefix and "-"
    std::string mime;
  };
  const std::string a100(100, 'a');
  // A missing name becomes upload.bin, but an empty one stays empty and the stored name ends at
  // the dash. The record keeps the decoded name while the stored one has its separators replaced,
  // so "../../etc/passwd" cannot leave the folder. In "my+notes%3B+v2.txt" the semicolon and the
  // space after it each become an underscore, hence two in a row. The type follows the ending in
  // either case, and a bare "md" counts as one.
  const Case cases[] = {
      {"/upload", "upload.bin", "upload.bin", "application/octet-stream"},
      {"/upload?name=", "", "", "application/octet-stream"},
      {"/upload?name=..%2F..%2Fetc%2Fpasswd", "../../etc/passwd", ".._.._etc_passwd", "application/octet-stream"},
      {"/upload?name=" + a100, a100, std::string(80, 'a'), "application/octet-stream"},
      // The 80th byte falls inside "é": the cut comes before it.
      {"/upload?name=" + std::string(79, 'b') + "%C3%A9", std::string(79, 'b') + "é", std::string(79, 'b'),
       "application/octet-stream"},
      {"/upload?name=photo.JPG", "photo.JPG", "photo.JPG", "image/jpeg"},
      {"/upload?name=page.html", "page.html", "page.html", "text/plain"},
      {"/upload?name=md", "md", "md", "text/plain"},
      {"/upload?name=my+notes%3B+v2.txt", "my notes; v2.txt", "my_notes__v2.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    // The target is part of the body, so each case has its own hash and cannot be answered with a
    // file from an earlier one.
    const std::string bytes = "body of " + c.target;
    const std::string sha = sha256_hex(bytes);
    auto r = upload(c.target, bytes);
    ASSERT_EQ(r.status, 200) << c.target << " " << r.body;
    const std::string path = attachments() + "/" + sha.substr(0, 2) + "/" + sha.substr(0, 12) + "-" + c.stored;
    EXPECT_EQ(r.body["result"]["name"], c.name) << c.target;
    EXPECT_EQ(r.body["result"]["path"], path) << c.target;
    EXPECT_EQ(r.body["result"]["mime"], c.mime) << c.target;
    EXPECT_EQ(file_bytes(path), bytes) << c.target;
  }
}

TEST_F(UploadTest, EmptyAndBrokenBodiesLeaveNoFile) {
  auto empty = upload("/upload?name=a.txt", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, (Json{{"error", {{"code", "invalid"}, {"message", "empty upload"}}}}));

  // A body that ends before its announced length is no attachment: nothing gets a name.
  auto fd = testing::connect_raw(daemon->owner_port());
  // Announces 1000000 bytes but sends 300000. Closing only the sending side afterwards tells the
  // daemon that no more will come and still lets the reply be read.
  testing::send_raw(fd.get(), "POST /upload?name=cut.txt HTTP/1.1\r\nAuthorization: Bearer " + daemon->token() +
                                  "\r\nContent-Length: 1000000\r\n\r\n" + std::string(300000, 'c'));
  ::shutdown(fd.get(), SHUT_WR);
  std::string reply = testing::read_to_close(fd.get());
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
  EXPECT_NE(reply.find(R"("code":"io")"), std::string::npos) << reply;
  // Covers both requests above: neither the empty body nor the cut one may leave even a partial
  // file.
  EXPECT_EQ(files_below(attachments()), std::vector<std::string>{});
}

// The body is streamed to disk: no cap applies (the other routes keep theirs), chunked bodies and
// "Expect: 100-continue" included. Uploads are the owner's only: an agent's is refused and stores nothing.
TEST_F(UploadTest, LargeAndChunkedOwnerUploadsButNoAgentUploads) {
  std::string big((size_t{64} << 20) + 4096, '\0');  // past the 64 MiB limit of the other routes
  // Marks the start of each 4096-byte block with its number modulo 256, so a lost block or two
  // swapped neighbours would change the hash.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  auto r = upload("/upload?name=big.bin", big);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["result"]["sha256"], sha256_hex(big));
  EXPECT_EQ(r.body["result"]["size"], big.size());
  EXPECT_EQ(fs::file_size(r.body["result"]["path"].get<std::string>()), big.size());

  auto fd = testing::connect_raw(daemon->owner_port());
  testing::send_raw(fd.get(), "POST /upload?name=c.txt HTTP/1.1\r\nAuthorization: Bearer " + daemon->token() +
                                  "\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until this interim reply arrives, as a client that asked for it would
  // do; a daemon that waited for the body first would hang here.
  EXPECT_EQ(testing::read_through(fd.get(), "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  // Two chunks of 5 and 6 bytes, then the zero chunk that ends the body. The hash must be that of
  // "hello world" without the chunk framing.
  testing::send_raw(fd.get(), "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  std::string chunked = testing::read_to_close(fd.get());
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 200 ")) << chunked;
  EXPECT_NE(chunked.find("\"sha256\":\"" + sha256_hex("hello world") + "\""), std::string::npos) << chunked;

  // The turn is running and its capability matches, so the 403 below comes from the caller being
  // an agent and not from bad credentials.
  add_turn("trn_run", "eco_1", "running", "cap-run");
  auto agent = upload("/upload?name=from-agent.txt", "agent bytes",
                      {{"X-Quorvane-Turn", "trn_run"}, {"X-Quorvane-Capability", "cap-run"}});
  EXPECT_EQ(agent.status, 403) << agent.body;
  EXPECT_EQ(agent.body, (Json{{"error", {{"code", "forbidden"}, {"message", "only the user can do this"}}}}));
  // Earlier uploads in this test left files, so only the folder this body's hash would have used
  // is checked.
  EXPECT_FALSE(fs::exists(home->file("attachments/" + sha256_hex("agent bytes").substr(0, 2))));
}

TEST(UploadNameTest, SanitisingKeepsLettersAndDigitsOfEveryScript) {
  struct Case {
    const char* name;
    const char* sanitised;
  };
  // Slash, backslash, colon and space each turn into one underscore, and characters are judged as
  // whole code points: the four UTF-8 bytes of the emoji give a single underscore, while "e" with
  // a separate accent is two code points and keeps only the letter.
  const Case cases[] = {
      {"report-v2_final.pdf", "report-v2_final.pdf"},
      {"a b/c\\d:e", "a_b_c_d_e"},
      {"Ünïcødé 数据.txt", "Ünïcødé_数据.txt"},
      {"٣½Ⅻ", "٣½Ⅻ"},           // digits, other and letter numbers
      {"e\u0301", "e_"},           // a combining mark is neither
      {"😀.png", "_.png"},        // one character, one "_"
      {"x\u200By", "x_y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_upload_name(c.name), c.sanitised) << c.name;
}

}  // namespace
}  // namespace quorvane
