/*
 * Opens a store in a fresh folder for a benchmark and takes both down with the object that owns
 * them. Callers must check error before they use store, which stays null after a failure.
 */
#pragma once
// A temporary data folder, set as QUORVANE_HOME, with its store open; `error` says what failed.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_home.h"
#include "store/store.h"

struct BenchStore {
  std::filesystem::path dir;
  std::shared_ptr<quorvane::Store> store;
  std::string error;

  BenchStore() {
    dir = make_bench_home();
    if (dir.empty()) {
      error = "mkdtemp failed";
      return;
    }
    auto opened = quorvane::open_store((dir / "quorvane.db").string());
    if (!opened) {
      error = opened.error().message;
      return;
    }
    store = std::move(*opened);
  }
  ~BenchStore() {
    // Lets go of the database before its folder is deleted.
    store.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;
};
