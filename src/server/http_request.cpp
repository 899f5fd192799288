/*
 * Finds headers and the path in a parsed request, builds bodiless answers, and counts bytes
 * against a capacity. A BudgetShare tallies what it takes and gives it back to its ByteBudget when
 * destroyed.
 */
#include "server/http_request.h"

#include <algorithm>

namespace quorvane {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

bool ByteBudget::take(size_t bytes) {
  const size_t capacity = capacity_();
  std::lock_guard lock(mu_);
  // Subtracting avoids overflow in the sum: with capacity 100 and 90 used, 20 fails because 90 >
  // 80, while 10 fits exactly.
  if (bytes > capacity || used_ > capacity - bytes) return false;
  used_ += bytes;
  return true;
}

void ByteBudget::give_back(size_t bytes) {
  std::lock_guard lock(mu_);
  used_ -= std::min(used_, bytes);
}

size_t ByteBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

BudgetShare::~BudgetShare() {
  if (size_t held = held_.load(); held > 0) budget_->give_back(held);
}

bool BudgetShare::take(size_t bytes) {
  if (!budget_->take(bytes)) return false;
  held_ += bytes;
  return true;
}

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    // The first of several headers with the same name wins.
    if (ascii_iequal(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

HttpResponse server_answer(int status) { return HttpResponse{status, {{"Cache-Control", "no-store"}}, {}}; }

}  // namespace quorvane
