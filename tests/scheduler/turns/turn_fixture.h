/*
 * Gives each test a fresh store and the steps that take a turn from queued to claimed or
 * completed. Helpers that change data use write transactions and queries use pooled reads. The ids
 * filled in by the constructor are shared by the other helpers. A test either claims a queued turn
 * itself or hands it to the scheduler loop. After setup, failed writes are reported as test
 * failures, while failed queries throw.
 */
#pragma once
// A store in a temporary home holding one economy (its harness, its harness conversation and one
// worker), with helpers that queue and claim turns the way the scheduler does.

#include <unistd.h>

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/records/agents.h"
#include "economy/records/chat.h"
#include "economy/records/economy.h"
#include "scheduler/dispatch/scheduler.h"
#include "scheduler/turns/turns.h"
#include "store/events.h"
#include "store/query.h"
#include "store/store.h"
#include "support/process_fixture.h"
#include "support/temp_home.h"

namespace quorvane::testing {

class TurnFixture : public ::testing::Test {
 protected:
  // The fatal assertions of gtest cannot be used in a constructor, so a failed setup throws. The
  // ids are read in the transaction that creates the economy; the worker is added afterwards
  // because add_worker opens a write transaction of its own.
  TurnFixture() {
    auto opened = open_store(home.file("quorvane.db"));
    if (!opened) throw std::runtime_error(opened.error().text());
    store = std::shared_ptr<Store>(std::move(*opened));
    auto made = store->write_transaction([&](Conn& c) -> Result<void> {
      auto eco = create_economy(c, "turns", "ship it");
      if (!eco) return fail(eco.error());
      economy = (*eco)["id"].get<std::string>();
      conversation = (*eco)["conversation_id"].get<std::string>();
      auto h = agent_id_by_role(c, economy, "harness");
      if (!h) return fail(h.error());
      harness = *h;
      return {};
    });
    if (!made) throw std::runtime_error(made.error().text());
    worker = add_worker("w1");
  }

  // The name argument replaces any name in spec. A failed spawn is reported and gives an empty id.
  std::string add_worker(const std::string& name, AgentSpec spec = {}) {
    spec.name = name;
    auto made = store->write_transaction([&](Conn& c) { return spawn_agent(c, economy, spec); });
    EXPECT_TRUE(made) << made.error().text();
    return made ? (*made)["id"].get<std::string>() : "";
  }

  void sql(const std::string& statement, const SqlParams& params = {}) {
    auto done = store->write_transaction([&](Conn& c) { return execute(c, statement, params); });
    ASSERT_TRUE(done) << done.error().text() << " in " << statement;
  }

  std::vector<Json> rows(const std::string& query, const SqlParams& params = {}) {
    auto found = store->read_pooled([&](Conn& c) { return query_json(c, query, params); });
    if (!found) throw std::runtime_error(found.error().text());
    return *found;
  }
  // No row gives null, and indexing that temporary by a column name gives null again, so a polling
  // check for a status is simply false until the row exists.
  Json row(const std::string& query, const SqlParams& params = {}) {
    auto all = rows(query, params);
    return all.empty() ? Json(nullptr) : all.front();
  }
  std::vector<Json> events(std::vector<std::string> kinds = {}) {
    EventFilter filter;
    filter.kinds = std::move(kinds);
    auto found = store->read_pooled([&](Conn& c) { return query_events(c, filter); });
    if (!found) throw std::runtime_error(found.error().text());
    return *found;
  }
  std::vector<std::string> event_kinds() {
    std::vector<std::string> kinds;
    for (const auto& e : events()) kinds.push_back(e["kind"].get<std::string>());
    return kinds;
  }

  std::string queue(const std::string& agent, std::optional<std::string> conversation_id = std::nullopt,
                    const std::string& prompt = "do the work", int64_t priority = 0) {
    auto id = store->write_transaction(
        [&](Conn& c) { return enqueue_turn(c, economy, agent, prompt, priority, conversation_id, std::nullopt); });
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or("");
  }
  // A queued turn claimed as dispatch claims it: running, leased, with a fresh capability.
  ClaimedTurn claim(const std::string& turn_id) {
    // A claim can fail in two ways: with an error, or with an empty value when the turn is not
    // admitted. Both are reported, and the caller then gets a default ClaimedTurn.
    auto claimed = store->write_transaction([&](Conn& c) { return claim_queued_turn(c, turn_id, ::getpid()); });
    EXPECT_TRUE(claimed && *claimed) << (claimed ? "not admitted" : claimed.error().text());
    return claimed && *claimed ? **claimed : ClaimedTurn{};
  }
  ClaimedTurn start(const std::string& agent, std::optional<std::string> conversation_id = std::nullopt,
                    const std::string& prompt = "do the work") {
    return claim(queue(agent, std::move(conversation_id), prompt));
  }

  // The user's message in the harness conversation and the harness turn it queues.
  std::string message_harness(const std::string& text) {
    // Posting the message and queuing the turn in one transaction keeps the scheduler from seeing
    // one without the other.
    auto id = store->write_transaction([&](Conn& c) -> Result<std::string> {
      auto message = post_chat_message(c, conversation, "user", text, Json::object(), std::nullopt);
      if (!message) return fail(message.error());
      return enqueue_turn(c, economy, harness, text, kPriorityHarnessMessage, conversation, std::nullopt);
    });
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or("");
  }
  // Runs the scheduler thread until the turn has completed, for at most a minute.
  void schedule_until_completed(const std::string& turn_id) {
    // The loop runs only inside this call: on return the jthread asks it to stop and joins it, so
    // later checks read a store this scheduler no longer changes.
    std::jthread scheduler([store = store](std::stop_token stop) { scheduler_loop(store, stop); });
    EXPECT_TRUE(eventually([&] { return row("SELECT status FROM turns WHERE id=?1", {turn_id})["status"] == "completed"; },
                           60000))
        << row("SELECT status,error FROM turns WHERE id=?1", {turn_id});
  }

  // Members are destroyed in reverse order, so the fixture lets go of the store before the
  // temporary home goes.
  TempHome home;
  std::shared_ptr<Store> store;
  std::string economy, conversation, harness, worker;
};

}  // namespace quorvane::testing
