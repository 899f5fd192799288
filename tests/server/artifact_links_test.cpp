// Job artifact links and the artifact route against a running daemon.

#include "server/artifact_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/client/http_client.h"
#include "support/daemon_fixture.h"
#include "support/raw_socket.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::RpcReply;
using testing::to_rpc_reply;

// A status of 0 means the reply was too short to hold a status line.
struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};

RawReply parse_raw(const std::string& raw) {
  RawReply r;
  // Without a blank line the search gives npos, so the whole text becomes the head and the body
  // stays empty.
  size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  r.body = end == std::string::npos ? "" : raw.substr(end + 4);
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11. The length check keeps substr from
  // throwing on an empty or cut reply.
  if (raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
  return r;
}

// Gives each test one completed job whose result records two files, a text file at index 0 and an
// HTML page at index 1.
class ArtifactLinksTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    add_economy("eco_1");
    add_job("job_1", "eco_1", "completed", 1);
    // The path is resolved first because an artifact is refused when its recorded path is not in
    // resolved form. With a symlink in the home path, each open below would fail for that reason.
    work = fs::canonical(home->path()).string() + "/work";
    fs::create_directories(work);
    first = write("a.txt", "first artifact\n");
    second = write("page.html", "<script>alert(1)</script>");
    set_result("job_1", result_with({file_artifact(first), file_artifact(second)}));
  }

  // Replaces a file that already exists. The stream is a temporary, so the bytes are flushed and
  // the file closed before the path is returned.
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = work + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  // Records the file as it is at the moment of the call. Tests that want a mismatch must call this
  // first and alter the file afterwards.
  static Json file_artifact(const std::string& path) {
    std::string bytes = std::string(std::istreambuf_iterator<char>(std::ifstream(path, std::ios::binary).rdbuf()), {});
    return Json{{"status", "file"}, {"path", path}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}};
  }
  static Json result_with(Json artifacts) {
    return Json{{"observed", {{"artifacts", std::move(artifacts)}}}, {"summary", "done"}};
  }
  // Writes straight to the store the daemon reads, so a result can change between two requests
  // without a run of the job.
  void set_result(const std::string& job, const Json& result) {
    auto r = store->write_transaction([&](Conn& c) {
      return execute(c, "UPDATE jobs SET result=?1 WHERE id=?2", {to_json_text(result), job});
    });
    ASSERT_TRUE(r) << r.error().text();
  }
  // Asks the daemon each time, so the value belongs to the result stored at that moment. A test
  // that needs a stale digest has to keep an earlier one.
  std::string manifest(const std::string& job = "job_1") {
    return owner().result("quorvane_job_results", {{"job_id", job}})["result_sha256"];
  }
  HttpHeaderList bearer() const { return {{"Authorization", "Bearer " + daemon->token()}}; }

  RpcReply make_link(const std::string& query, const Json& body, HttpHeaderList headers = {}) {
    // An empty list means the owner's credentials, so a test that wants none has to pass some
    // unrelated header.
    if (headers.empty()) headers = bearer();
    return to_rpc_reply(http_request(daemon->owner_port(), "POST", "/job-artifact-link?" + query, headers,
                                     to_json_text(body), std::chrono::seconds(10)));
  }
  // The link's URL for the job's artifact at the index; empty (with a failure) when none was made.
  std::string link_url(const std::string& job, int index) {
    auto r = make_link(fmt::format("job_id={}&index={}", job, index), {{"manifest_sha256", manifest(job)}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.value("url", "");
  }
  // A GET with no credentials of any kind, or with the owner's bearer header.
  RawReply open(const std::string& target, const std::string& headers = "") {
    // Sent over a bare socket, so the request holds exactly the headers written here. Extra
    // headers must each end with their own line break.
    return parse_raw(testing::raw_exchange(daemon->owner_port(),
                                           "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n"));
  }
  RawReply open_as_owner(const std::string& query) {
    return open("/job-artifact?" + query, "Authorization: Bearer " + daemon->token() + "\r\n");
  }
  // A body that is not JSON gives null here, so a comparison with a message fails in the test
  // instead of throwing.
  static Json error_of(const RawReply& r) { return parse_json(r.body).value_or(Json())["error"]; }

  std::string work, first, second;
};

TEST_F(ArtifactLinksTest, ALinkServesTheRecordedBytesToAnyoneForTenMinutes) {
  const std::string digest = manifest();
  // The daemon picks the expiry between these two clock readings, so the test can bound it without
  // knowing the exact time. If the request takes 5 ms, the accepted window is 5 ms wide.
  const int64_t before = now_ms();
  auto made = make_link("job_id=job_1&index=1", {{"manifest_sha256", digest}});
  const int64_t after = now_ms();
  ASSERT_EQ(made.status, 200) << made.body;
  const Json& link = made.body;
  EXPECT_EQ(link["artifact"], file_artifact(second));
  EXPECT_EQ(link["index"], 1);
  EXPECT_EQ(link["job_id"], "job_1");
  EXPECT_EQ(link["manifest_sha256"], digest);
  // The manifest digest is the SHA-256 of the whole result text, so it covers the summary and
  // every other artifact too, not just the one being linked.
  EXPECT_EQ(digest, sha256_hex(to_json_text(result_with({file_artifact(first), file_artifact(second)}))));
  const int64_t expires = link["expires_at"];
  EXPECT_GE(expires, before + kArtifactLinkLifetimeMs);
  EXPECT_LE(expires, after + kArtifactLinkLifetimeMs);
  // Recomputing the capability shows what it is bound to: the owner token, job, index, digest and
  // expiry. A change to one of them calls for a different value.
  const std::string capability = artifact_capability(daemon->token(), "job_1", 1, digest, expires);
  EXPECT_EQ(capability.size(), 64u);
  // Every byte of the job id is percent-encoded, letters included: "job_1" becomes 6A, 6F, 62, 5F,
  // 31. The server must decode it before checking the capability.
  EXPECT_EQ(link["url"], fmt::format("/job-artifact?job_id=%6A%6F%62%5F%31&index=1&manifest={}&expires={}&capability={}",
                                     digest, expires, capability));

  RawReply served = open(link["url"]);
  EXPECT_EQ(served.status, 200) << served.head << served.body;
  // The page comes back byte for byte, but as plain text under a sandbox policy, so a browser
  // shows the script instead of running it.
  EXPECT_EQ(served.body, "<script>alert(1)</script>");
  for (const char* header :
       {"Content-Type: text/plain; charset=utf-8",
        "Content-Security-Policy: sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'",
        "X-Content-Type-Options: nosniff", "Cache-Control: no-store", "Referrer-Policy: no-referrer"})
    EXPECT_NE(served.head.find(header), std::string::npos) << header << "\n" << served.head;

  RawReply index0 = open(link_url("job_1", 0));
  EXPECT_EQ(index0.status, 200);
  EXPECT_EQ(index0.body, "first artifact\n");
}

TEST_F(ArtifactLinksTest, AnAlteredExpiredOrForeignLinkIsRefused) {
  const std::string digest = manifest();
  const int64_t expires = now_ms() + kArtifactLinkLifetimeMs;
  auto url = [&](std::string job, std::string index, std::string m, int64_t e, std::string cap) {
    return fmt::format("/job-artifact?job_id={}&index={}&manifest={}&expires={}&capability={}", job, index, m, e, cap);
  };
  const std::string good = artifact_capability(daemon->token(), "job_1", 0, digest, expires);
  // The unaltered link has to work first; otherwise the refusals below could have some other
  // cause.
  ASSERT_EQ(open(url("job_1", "0", digest, expires, good)).status, 200);
  std::string flipped = good;
  // Swaps one character for another hex digit, so the value keeps its length and form and only the
  // comparison can reject it.
  flipped[5] = flipped[5] == 'a' ? 'b' : 'a';
  std::string other_digest = digest;
  other_digest[0] = other_digest[0] == 'a' ? 'b' : 'a';
  const int64_t past = now_ms() - 1;
  // Each case changes one thing. The expired link carries a capability computed for that past
  // time, so only the clock refuses it. The unknown job_2 gives 401 and not 404, so a visitor
  // without a valid capability does not learn which jobs exist. An owner token in the address does
  // not rescue a bad capability.
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"capability", url("job_1", "0", digest, expires, flipped)},
      {"job id", url("job_2", "0", digest, expires, good)},
      {"index", url("job_1", "1", digest, expires, good)},
      {"manifest", url("job_1", "0", other_digest, expires, good)},
      {"expiry", url("job_1", "0", digest, expires + 1, good)},
      {"expired", url("job_1", "0", digest, past, artifact_capability(daemon->token(), "job_1", 0, digest, past))},
      {"expiry not a number",
       fmt::format("/job-artifact?job_id=job_1&index=0&manifest={}&expires={}x&capability={}", digest, expires, good)},
      {"another owner token",
       url("job_1", "0", digest, expires,
           artifact_capability(std::string(daemon->token().size(), 'z'), "job_1", 0, digest, expires))},
      {"owner token as well", url("job_1", "0", digest, expires, flipped) + "&token=" + daemon->token()},
  };
  for (const auto& c : cases) {
    RawReply r = open(c.target);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(error_of(r)["message"], "Artifact link is invalid or expired; reopen the job result") << c.name;
  }

  // The unrelated header keeps the helper from adding the owner's credentials, which leaves the
  // token in the address as the only one.
  auto query_token = make_link("job_id=job_1&index=0&token=" + daemon->token(), {{"manifest_sha256", digest}},
                               {{"X-Other", "1"}});
  EXPECT_EQ(query_token.status, 401);
  EXPECT_EQ(query_token.body["error"]["message"], "missing or invalid token");
  EXPECT_EQ(open("/job-artifact?job_id=job_1&index=0&token=" + daemon->token()).status, 401)
      << "the address carries no owner credential";
}

TEST_F(ArtifactLinksTest, AChangedResultIsRefusedOnBothRoutesButNotToTheOwnerDirectly) {
  // The digest and the link must both be taken before the result changes, since they stand for a
  // page the user still has open.
  const std::string stale = manifest();
  const std::string link = link_url("job_1", 0);
  // Only a third entry is added. The file at index 0 and its record stay the same, yet the digest
  // changes and the old link stops working.
  set_result("job_1", result_with({file_artifact(first), file_artifact(second), "notes"}));

  auto refreshed = make_link("job_id=job_1&index=0", {{"manifest_sha256", stale}});
  EXPECT_EQ(refreshed.status, 409);
  EXPECT_EQ(refreshed.body["error"]["message"],
            "The recorded job result changed; refresh the job before opening artifacts");
  RawReply reopened = open(link);
  // The capability is still genuine and unexpired, so the answer is 409 and not 401.
  EXPECT_EQ(reopened.status, 409);
  EXPECT_EQ(error_of(reopened)["message"], "The recorded job result changed; reopen the job result");
  // The owner's direct request names no manifest, so there is nothing to compare and the current
  // record is used.
  EXPECT_EQ(open_as_owner("job_id=job_1&index=0").body, "first artifact\n");
  EXPECT_EQ(open(link_url("job_1", 0)).status, 200);
}

TEST_F(ArtifactLinksTest, MakingALinkChecksItsRequest) {
  const std::string digest = manifest();
  // The cases also fix the order of the checks: job_9 with an empty body gives 404, so the job is
  // looked up before the manifest is required. Index 2 is one past the last artifact and needs a
  // correct digest to get that far.
  struct Case {
    std::string query;
    std::string body;
    int status;
    std::string message;  // empty: only the status is checked
  } cases[] = {
      {"index=0", "{}", 400, "job_id is required"},
      {"job_id=job_1", "{}", 400, "An artifact index is required"},
      {"job_id=job_9&index=0", "{}", 404, "job job_9 does not exist"},
      {"job_id=job_1&index=0", "{nope", 400, ""},
      {"job_id=job_1&index=0", "{}", 400, "missing required field `manifest_sha256`"},
      {"job_id=job_1&index=0", R"({"manifest_sha256":""})", 400, "missing required field `manifest_sha256`"},
      {"job_id=job_1&index=2", to_json_text(Json{{"manifest_sha256", digest}}), 404, "job artifact 2 does not exist"},
  };
  for (const auto& c : cases) {
    // The body is sent as raw text because make_link serializes JSON and could not send the broken
    // "{nope".
    auto r = to_rpc_reply(http_request(daemon->owner_port(), "POST", "/job-artifact-link?" + c.query, bearer(), c.body,
                                       std::chrono::seconds(10)));
    EXPECT_EQ(r.status, c.status) << c.query << " " << c.body << " " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["error"]["message"], c.message) << c.query << " " << c.body;
    }
  }
}

TEST_F(ArtifactLinksTest, EveryFileCheckHoldsForTheOwnersDirectOpen) {
  const std::string data = fs::canonical(home->path()).string();
  const std::string same_size = write("same.txt", "abcdef");
  const std::string grown = write("grown.txt", "abc");
  const std::string gone = write("gone.txt", "x");
  const std::string linked = write("linked.txt", "same bytes");
  // This file has the same bytes as the one above. When a symlink to it takes that file's place,
  // size and hash still match, so the refusal must come from the link itself.
  const std::string copy = write("copy.txt", "same bytes");
  fs::create_directories(data + "/secrets");
  fs::create_directories(work + "/sub");
  const std::string secret = data + "/secrets/key.txt";
  std::ofstream(secret) << "s";
  auto folder = file_artifact(first);
  folder["status"] = "folder";
  auto no_sha = file_artifact(first);
  no_sha.erase("sha256");
  auto no_path = file_artifact(first);
  no_path["path"] = "";
  auto negative = file_artifact(first);
  negative["size"] = -1;
  // The position in this list is the index used in the cases below, from 0 for the folder to 11
  // for the bare string.
  Json artifacts = {folder,
                    no_sha,
                    no_path,
                    negative,
                    file_artifact(data + "/token"),
                    file_artifact(secret),
                    file_artifact(same_size),
                    file_artifact(grown),
                    file_artifact(gone),
                    file_artifact(linked),
                    file_artifact(work + "/sub/../a.txt"),
                    "plain.txt"};
  // The records must be stored before the files change; if they were taken afterwards, they would
  // match and the files would be served.
  set_result("job_1", result_with(artifacts));
  // Same length with one letter changed, so only the hash can tell. The next file grows from 3 to
  // 4 bytes, so its size differs as well.
  write("same.txt", "abcdeF");
  write("grown.txt", "abcd");
  fs::remove(gone);
  fs::remove(linked);
  fs::create_symlink(copy, linked);

  // "%2B0" decodes to "+0" and is read as index 0, so it reaches the folder entry, while "-1" and
  // "a" are no index at all. Entries 4 and 5 have accurate records and are refused for where they
  // lie. Entry 10 names an unchanged file through "..", which is refused because the path is not
  // in resolved form.
  struct Case {
    std::string index;
    int status;
    std::string message;  // empty: only the status is checked
  } cases[] = {
      {"-1", 400, "An artifact index is required"},
      {"a", 400, "An artifact index is required"},
      {"%2B0", 400, "This artifact is not a recorded file"},
      {"1", 400, "missing required field `sha256`"},
      {"2", 400, "missing required field `path`"},
      {"3", 400, "Artifact size is unknown"},
      {"4", 403, "Quorvane private service files cannot be served as artifacts; no file was served"},
      {"5", 403, "Quorvane private service files cannot be served as artifacts; no file was served"},
      {"6", 409, "The artifact no longer matches its recorded path, size or SHA-256; no file was served"},
      {"7", 409, "The artifact no longer matches its recorded path, size or SHA-256; no file was served"},
      {"8", 404, ""},
      {"9", 409, ""},
      {"10", 409, "The artifact no longer matches its recorded path, size or SHA-256; no file was served"},
      {"11", 400, "This artifact is not a recorded file"},
      {"12", 404, "job artifact 12 does not exist"},
  };
  for (const auto& c : cases) {
    RawReply r = open_as_owner("job_id=job_1&index=" + c.index);
    EXPECT_EQ(r.status, c.status) << c.index << " " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(error_of(r)["message"], c.message) << c.index;
    }
    // The policy header goes only with served bytes, so its absence shows that an error reply was
    // not built as an artifact.
    EXPECT_EQ(r.head.find("Content-Security-Policy"), std::string::npos) << c.index << ": nothing was served";
  }
  EXPECT_EQ(error_of(open_as_owner("job_id=job_1&index=8"))["code"], "io");
}

// A large artifact is copied in pieces to a private unlinked file and sent from there, never held whole.
TEST_F(ArtifactLinksTest, ALargeArtifactIsServedFromAPrivateCopyNotFromMemory) {
  // 96 MiB is far more than socket buffers normally hold, so the daemon cannot finish sending
  // while the test is not reading, and its copy stays open for inspection.
  constexpr size_t kSize = size_t{96} << 20;
  const std::string big = work + "/big.bin";
  {
    // The block closes the stream, so the last bytes are on disk before the file is hashed.
    std::ofstream out(big, std::ios::binary);
    std::string block(size_t{1} << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    for (size_t i = 0; i < kSize / block.size(); ++i) out << block;
  }
  set_result("job_1", result_with({file_artifact(big)}));
  // VmHWM is the highest resident memory the process has reached, in KiB. The conversion skips the
  // blanks after the label and stops at the unit.
  auto peak_kib = [&] {
    std::ifstream status(fmt::format("/proc/{}/status", daemon->pid()));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
    return 0LL;
  };
  // A peak never falls by itself, so it has to be read just before the request for the growth to
  // belong to this download.
  const long long peak_before = peak_kib();

  UniqueFd conn = testing::connect_raw(daemon->owner_port());
  ASSERT_TRUE(conn);
  testing::send_raw(conn.get(), "GET /job-artifact?job_id=job_1&index=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Authorization: Bearer " + daemon->token() + "\r\n\r\n");
  std::string head = testing::read_through(conn.get(), "\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head.substr(0, 300);

  // While the reader stalls, the daemon holds an unlinked 0600 copy inside its private run folder.
  const std::string run = fs::canonical(home->path()).string() + "/run/";
  bool held = false;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", daemon->pid()))) {
    // A descriptor can close between the listing and this read; the error code lets the loop skip
    // it instead of throwing.
    std::error_code ec;
    std::string target = fs::read_symlink(entry.path(), ec).string();
    // Linux adds "(deleted)" to the link target of an open file that no longer has a name.
    if (ec || !target.starts_with(run) || !target.ends_with("(deleted)")) continue;
    struct stat st {};
    // Following the entry under /proc reaches the open file itself, which no path in the run
    // folder leads to any more.
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), kSize);
    held = true;
  }
  EXPECT_TRUE(held) << "no private copy is open";

  // The read that found the end of the head may already have taken in some of the body, so those
  // bytes are put in front of the rest.
  std::string body = head.substr(head.find("\r\n\r\n") + 4) + testing::read_to_close(conn.get());
  EXPECT_EQ(body.size(), kSize);
  EXPECT_EQ(sha256_hex(body), file_artifact(big)["sha256"]);
  body.clear();
  body.shrink_to_fit();
  // The limit is 98304 / 2 = 49152 KiB. Holding the artifact in memory would add about 98304 KiB,
  // while copying in pieces stays well below the limit.
  EXPECT_LT(peak_kib() - peak_before, static_cast<long long>(kSize / 1024 / 2))
      << "the daemon's peak memory grew by about the artifact's size";
}

}  // namespace
}  // namespace quorvane
