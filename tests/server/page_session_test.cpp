// The web page's session against a real daemon whose clock the test moves: codes and tickets become page
// credentials at POST /page-session, a page credential mints its own tickets and no codes, and its event
// streams end with it.

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "api/methods/page_access.h"
#include "cli/client/http_client.h"
#include "support/daemon_fixture.h"
#include "support/raw_socket.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {
namespace {

using testing::RpcReply;
using testing::to_rpc_reply;

Json refusal_body(std::string_view code, std::string_view message) {
  return Json{{"error", Json{{"code", code}, {"message", message}}}};
}

class PageSessionTest : public testing::ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    testing::DaemonOptions options;
    options.program = QUORVANE_SHIFTED_CLOCK_BIN;  // the program with a clock the test moves
    options.env = {{"QUORVANE_TEST_CLOCK_SHIFT_FILE", home->file("clock-shift")},
                   {"QUORVANE_EVENTS_KEEPALIVE_MS", "300"}};
    daemon = std::make_unique<testing::DaemonProcess>(home->path(), options);
    ASSERT_TRUE(daemon->ready());
  }
  void TearDown() override {
    daemon.reset();
    ProcessFixture::TearDown();
  }

  // Moves the daemon's clock to this many milliseconds ahead of the real one.
  void shift_clock(int64_t ms) { ASSERT_TRUE(atomic_write(home->file("clock-shift"), std::to_string(ms))); }

  RpcReply post(std::string_view target, const HttpHeaderList& headers, std::string_view body) {
    return to_rpc_reply(http_request(daemon->owner_port(), "POST", target, headers, body, std::chrono::seconds(10)));
  }
  RpcReply page_session(const Json& body) {
    return post("/page-session", {{"Content-Type", "application/json"}}, to_json_text(body));
  }
  std::string code() { return testing::RpcCaller::owner(*daemon).result("quorvane_open")["code"].get<std::string>(); }
  // A page credential's session from a fresh code: {credential, expires_at, ticket}.
  Json redeem_code() {
    auto r = page_session({{"code", code()}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.value("result", Json::object());
  }
  RpcReply as_page(const std::string& credential, std::string_view method) {
    return post("/rpc", {{"Authorization", "Bearer " + credential}, {"X-Quorvane-Origin", "app"}},
                to_json_text(Json{{"method", method}, {"params", Json::object()}}));
  }
  // A new ticket minted by the page for itself.
  std::string ticket(const std::string& credential) {
    auto r = as_page(credential, "page.ticket");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body["result"].value("ticket", "");
  }
  bool live(const std::string& credential) { return as_page(credential, "status").status == 200; }

  std::unique_ptr<testing::DaemonProcess> daemon;
};

TEST_F(PageSessionTest, ACodeOrATicketBecomesACredentialOnce) {
  Json first = redeem_code();
  const std::string credential = first["credential"].get<std::string>();
  const std::string first_ticket = first["ticket"].get<std::string>();
  EXPECT_EQ(credential.size(), 64u);
  EXPECT_EQ(first_ticket.size(), 64u);
  EXPECT_NE(credential, first_ticket);
  ASSERT_TRUE(live(credential));

  // The page's ticket carries the session on: the new credential works, the old one has ended.
  auto carried = page_session({{"ticket", first_ticket}});
  ASSERT_EQ(carried.status, 200) << carried.body;
  const std::string next = carried.body["result"]["credential"].get<std::string>();
  EXPECT_EQ(carried.body["result"]["expires_at"], first["expires_at"]);
  EXPECT_TRUE(live(next));
  EXPECT_FALSE(live(credential));
  EXPECT_EQ(as_page(credential, "status").status, 401);

  // A ticket is spent once, and it is no credential and no code.
  auto again = page_session({{"ticket", first_ticket}});
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, refusal_body("unauthorized", kSpentTicketMessage));
  const std::string third = ticket(next);
  EXPECT_EQ(as_page(third, "status").status, 401);
  EXPECT_EQ(page_session({{"code", third}}).status, 401);
  EXPECT_TRUE(live(next)) << "refused tickets end nothing";

  // Minting a ticket keeps the one before it, which a reload may spend before the new one reaches the page,
  // and ends the one before that; spending either ends the credential and the other.
  const std::string fourth = ticket(next);
  EXPECT_EQ(page_session({{"ticket", carried.body["result"]["ticket"]}}).status, 401) << "two tickets back";
  EXPECT_TRUE(live(next));
  auto overtaken = page_session({{"ticket", third}});
  ASSERT_EQ(overtaken.status, 200) << overtaken.body;
  EXPECT_FALSE(live(next));
  EXPECT_TRUE(live(overtaken.body["result"]["credential"].get<std::string>()));
  EXPECT_EQ(page_session({{"ticket", fourth}}).status, 401);

  for (std::string_view bad : {"", "{}", R"({"code":5})", R"({"ticket":null})", "[\"x\"]", "code",
                               R"({"code":"a","ticket":"b"})"}) {
    auto r = post("/page-session", {{"Content-Type", "application/json"}}, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, refusal_body("invalid", "/page-session takes either `code` or `ticket`")) << bad;
  }
}

// A ticket lives 15 s on the daemon's clock; a stale one is refused and ends nothing.
TEST_F(PageSessionTest, ATicketLivesFifteenSeconds) {
  Json session = redeem_code();
  const std::string credential = session["credential"].get<std::string>();
  const std::string stale = ticket(credential);
  const std::string kept = ticket(credential);
  shift_clock(kPageTicketLifetimeMs + 1000);
  EXPECT_EQ(page_session({{"ticket", kept}}).status, 401);
  EXPECT_EQ(page_session({{"ticket", stale}}).status, 401);
  EXPECT_TRUE(live(credential));
  // The fresh ticket the credential mints now is good.
  EXPECT_EQ(page_session({{"ticket", ticket(credential)}}).status, 200);
}

// A chain of tickets, each redeemed while its credential is in use, never outlives the first credential's
// twelve hours.
TEST_F(PageSessionTest, EveryCarriedCredentialEndsWhenTheFirstOneDoes) {
  Json session = redeem_code();
  std::string credential = session["credential"].get<std::string>();
  const int64_t ends = session["expires_at"].get<int64_t>();
  const int64_t step = 50 * 60'000;
  int64_t shift = 0;
  int carried = 0;
  for (;;) {
    shift += step;
    shift_clock(shift);
    auto minted = as_page(credential, "page.ticket");
    if (minted.status != 200) {
      EXPECT_EQ(minted.status, 401) << minted.body;
      break;
    }
    auto next = page_session({{"ticket", minted.body["result"]["ticket"]}});
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(next.body["result"]["expires_at"].get<int64_t>(), ends);
    EXPECT_FALSE(live(credential));
    credential = next.body["result"]["credential"].get<std::string>();
    ++carried;
    ASSERT_LT(carried, 20) << "the chain outlived its end";
  }
  EXPECT_GE(carried, static_cast<int>(kPageCredentialLifetimeMs / step) - 1);
  EXPECT_FALSE(live(credential));
}

// A page credential is the owner for the page's calls but mints no codes, and only a page credential
// mints tickets.
TEST_F(PageSessionTest, APageCredentialMintsNoCodes) {
  const std::string credential = redeem_code()["credential"].get<std::string>();
  auto open = as_page(credential, "quorvane_open");
  EXPECT_EQ(open.status, 403);
  EXPECT_EQ(open.body["error"]["code"], "forbidden");
  EXPECT_EQ(as_page(credential, "economy.list").status, 200);

  auto owner_ticket = testing::RpcCaller::owner(*daemon).call("page.ticket");
  EXPECT_EQ(owner_ticket.status, 403);
  EXPECT_EQ(owner_ticket.body["error"]["code"], "forbidden");
}

// Only a JSON body, and only from a page whose Origin is this daemon's, reaches a code or a ticket: a refused
// request leaves its code unspent.
TEST_F(PageSessionTest, OnlyJsonFromThisDaemonsOwnPages) {
  const std::string port = std::to_string(daemon->owner_port());
  const std::string unspent = code();
  const std::string body = to_json_text(Json{{"code", unspent}});
  struct Case {
    const char* name;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"no Content-Type", "Host: 127.0.0.1:" + port + "\r\n", 415},
      {"a form", "Host: 127.0.0.1:" + port + "\r\nContent-Type: application/x-www-form-urlencoded\r\n", 415},
      {"plain text", "Host: 127.0.0.1:" + port + "\r\nContent-Type: text/plain\r\n", 415},
      {"a longer type", "Host: 127.0.0.1:" + port + "\r\nContent-Type: application/jsonp\r\n", 415},
      {"another port's page",
       "Host: 127.0.0.1:" + port + "\r\nContent-Type: application/json\r\nOrigin: http://127.0.0.1:1\r\n", 403},
      {"another name for us",
       "Host: 127.0.0.1:" + port + "\r\nContent-Type: application/json\r\nOrigin: http://localhost:" + port + "\r\n",
       403},
      {"https",
       "Host: 127.0.0.1:" + port + "\r\nContent-Type: application/json\r\nOrigin: https://127.0.0.1:" + port + "\r\n",
       403},
      {"an opaque origin", "Host: 127.0.0.1:" + port + "\r\nContent-Type: application/json\r\nOrigin: null\r\n", 403},
      {"an Origin without Host", "Content-Type: application/json\r\nOrigin: http://127.0.0.1:" + port + "\r\n", 403},
  };
  for (const auto& c : cases) {
    std::string raw = testing::raw_exchange(daemon->owner_port(),
                                            "POST /page-session HTTP/1.1\r\n" + c.headers + "Content-Length: " +
                                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.name << "\n" << raw;
  }
  auto same_origin = post("/page-session",
                          {{"Content-Type", "Application/JSON; charset=utf-8"}, {"Origin", "http://127.0.0.1:" + port}},
                          body);
  EXPECT_EQ(same_origin.status, 200) << same_origin.body;
}

// Reads what arrives until the daemon closes the stream; false if it is still open when the wait ends.
bool page_stream_closes(int fd) {
  return testing::eventually([fd] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
  });
}

UniqueFd open_page_stream(uint16_t port, const std::string& credential) {
  UniqueFd fd = testing::connect_raw(port);
  testing::send_raw(fd.get(),
                    "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + credential + "\r\n\r\n");
  std::string head = testing::read_through(fd.get(), ": connected\n\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  return fd;
}

// A page's event stream ends when its credential does: when its ticket is redeemed, and when its time is up;
// the owner's own stream stays.
TEST_F(PageSessionTest, AnEventStreamEndsWithItsCredential) {
  Json session = redeem_code();
  UniqueFd carried_on = open_page_stream(daemon->owner_port(), session["credential"].get<std::string>());
  UniqueFd owners = open_page_stream(daemon->owner_port(), daemon->token());
  auto next = page_session({{"ticket", session["ticket"]}});
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_TRUE(page_stream_closes(carried_on.get()));

  UniqueFd timed_out = open_page_stream(daemon->owner_port(), next.body["result"]["credential"].get<std::string>());
  shift_clock(kPageCredentialLifetimeMs);
  EXPECT_TRUE(page_stream_closes(timed_out.get()));
  EXPECT_FALSE(testing::closed_by_peer(owners.get()));
}

}  // namespace
}  // namespace quorvane
