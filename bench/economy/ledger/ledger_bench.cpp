// Ledger postings and balance reads on a store that already holds N entries.
// The balance read and a posting under an issuance budget should cost about the same at 100,000
// entries as at 1,000 (goal: within 1.5 times).

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "economy/ledger/ledger.h"
#include "economy/policy/policy.h"
#include "store/store.h"

namespace quorvane {
namespace {

constexpr int kAccounts = 50;

struct LedgerStore {
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  int64_t next_key = 0;
  ~LedgerStore() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string account(int64_t i) { return "ag_" + std::to_string(i % kAccounts); }

// One store per (size, budget), filled once and reused by every benchmark of that shape.
LedgerStore& ledger_store(int64_t entries, bool budget) {
  static std::map<std::pair<int64_t, bool>, std::unique_ptr<LedgerStore>> stores;
  auto& slot = stores[{entries, budget}];
  if (slot) return *slot;
  slot = std::make_unique<LedgerStore>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  slot->dir = tmpl;
  auto opened = open_store((slot->dir / "quorvane.db").string());
  if (!opened) std::abort();
  slot->store = std::move(*opened);
  auto filled = slot->store->write_transaction([&](Conn& c) -> Result<void> {
    if (auto r = ensure_default_policy(c, "eco_1"); !r) return r;
    for (int64_t i = 0; i < entries; ++i) {
      auto r = post_ledger_entry(c, {.economy_id = "eco_1",
                                     .account = account(i),
                                     .kind = i % 4 == 0 ? "burn" : "issue_reuse",
                                     .amount = i % 4 == 0 ? -1.5 : 2.25,
                                     .reason = "bench",
                                     .ref_kind = std::nullopt,
                                     .ref_id = std::nullopt,
                                     .policy_version = 1,
                                     .idempotency_key = "fill:" + std::to_string(i)});
      if (!r) return fail(r.error());
    }
    if (budget) {
      // Large enough never to refuse: every issue_ posting still reads the issued total.
      auto v = update_policy(c, "eco_1", Json{{"issuance", {{"budget", 1e12}}}}, "bench", "bench");
      if (!v) return fail(v.error());
    }
    return {};
  });
  if (!filled) std::abort();
  slot->next_key = entries;
  return *slot;
}

void BM_BalanceRead(benchmark::State& state) {
  LedgerStore& ls = ledger_store(state.range(0), false);
  int64_t i = 0;
  for (auto _ : state) {
    auto balance = ls.store->read_pooled([&](Conn& c) -> Result<double> { return balance_of(c, account(i++)); });
    benchmark::DoNotOptimize(balance);
  }
}
BENCHMARK(BM_BalanceRead)->Arg(1000)->Arg(100000);

void post_issue(benchmark::State& state, bool budget) {
  LedgerStore& ls = ledger_store(state.range(0), budget);
  for (auto _ : state) {
    int64_t key = ls.next_key++;
    auto r = ls.store->write_transaction([&](Conn& c) {
      return post_ledger_entry(c, {.economy_id = "eco_1",
                                   .account = account(key),
                                   .kind = "issue_reuse",
                                   .amount = 1.25,
                                   .reason = "bench",
                                   .ref_kind = std::nullopt,
                                   .ref_id = std::nullopt,
                                   .policy_version = 1,
                                   .idempotency_key = "post:" + std::to_string(key)});
    });
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}

void BM_PostWithoutBudget(benchmark::State& state) { post_issue(state, false); }
BENCHMARK(BM_PostWithoutBudget)->Arg(1000)->Arg(100000);

// Each issue_ posting reads the economy's issued total, a running total that does not grow with the ledger.
void BM_PostWithBudget(benchmark::State& state) { post_issue(state, true); }
BENCHMARK(BM_PostWithBudget)->Arg(1000)->Arg(100000);

}  // namespace
}  // namespace quorvane
