#pragma once
// A store with one economy and helpers that seed what reviews read: worker agents, completed turns,
// contributions with versions and authors, receipts of their use, and queued reviews.

#include <cstdint>
#include <string>

#include "support/store_fixture.h"

namespace quorvane::testing {

class ReviewTest : public StoreTest {
 protected:
  void SetUp() override;

 public:

  void sql(const std::string& text, const SqlParams& params = {});
  void add_agent(const std::string& id, const std::string& role = "worker", const std::string& parent = "");
  // A turn of the economy (or `economy`) with the given status; goal and job empty for none.
  void add_turn(const std::string& id, const std::string& agent, const std::string& status = "completed",
                const std::string& goal = "", const std::string& job = "", const std::string& output = "done",
                const std::string& economy = "");
  void add_contribution(const std::string& id, const std::string& name, const std::string& economy = "");
  // A version of the contribution; change kind "copy" with a parent for copies. `turn` empty for none.
  void add_version(const std::string& id, const std::string& contribution, const std::string& hash = "h1",
                   const std::string& change_kind = "create", const std::string& parent = "",
                   const std::string& turn = "");
  void add_author(const std::string& version, const std::string& agent, const std::string& kind = "direct",
                  double share = 1);
  // A use by the turn of the contribution's version; `started_at` orders the receipts of a turn.
  void add_use(const std::string& id, const std::string& turn, const std::string& contribution,
               const std::string& version, const std::string& status = "success", int64_t started_at = 1,
               const std::string& kind = "invoke", const std::string& tool = "t", int system = 0);
  void add_job(const std::string& id, const std::string& state);
  void enqueue(const std::string& turn, int64_t created_at, const std::string& economy = "");
  void set_json_setting(const std::string& key, const Json& value);
  Json review(const std::string& turn);

  std::string economy;
};

}  // namespace quorvane::testing
