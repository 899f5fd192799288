#pragma once
// Pieces shared by the board's composed read statements: bound parameters numbered as they are
// added, and the clamped page size.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "store/conn.h"

namespace quorvane {

// Parameters of a statement composed clause by clause; each add returns the number of its `?N`.
// Texts live as long as the list, so the bound views stay valid.
class StatementParams {
 public:
  size_t text(std::string value) {
    texts_.push_back(std::move(value));
    params_.emplace_back(texts_.back());
    return params_.size();
  }
  size_t number(int64_t value) {
    params_.emplace_back(value);
    return params_.size();
  }
  const SqlParams& params() const { return params_; }

 private:
  std::deque<std::string> texts_;
  SqlParams params_;
};

// The `limit` parameter read leniently, raised to 1 and capped at `most`; `fallback` when unreadable.
int64_t page_limit(const Json& params, int64_t fallback, int64_t most);

}  // namespace quorvane
