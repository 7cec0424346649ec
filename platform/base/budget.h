#pragma once

// A budget of bytes that many requests draw on at once: each holds its share through a
// BudgetShare, which gives it back when it goes.

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace quelt {

// One holder's share of a budget: held counts what all holders hold now, budget bounds it (0: no
// bound, what is held is still counted). Not safe for concurrent use of one share; any number of
// shares may draw on the same held at once.
class BudgetShare {
 public:
  BudgetShare(std::atomic<size_t>& held, size_t budget) : held_(held), budget_(budget) {}
  ~BudgetShare() { held_.fetch_sub(n_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Takes n more bytes; false (nothing taken) when that would take the holders over the budget.
  bool Take(size_t n) {
    if (budget_ > 0 && held_.fetch_add(n) + n > budget_) {
      held_.fetch_sub(n);
      return false;
    }
    if (budget_ == 0) held_.fetch_add(n);
    n_ += n;
    return true;
  }

  // Holds n bytes in all instead of what it holds, but at most the whole budget (a holder
  // larger than the budget runs alone); false, holding what it held, when the growth would take
  // the holders over the budget.
  bool Hold(size_t n) {
    if (budget_ > 0) n = std::min(n, budget_);
    if (n <= n_) {
      held_.fetch_sub(n_ - n);
      n_ = n;
      return true;
    }
    return Take(n - n_);
  }

 private:
  std::atomic<size_t>& held_;
  const size_t budget_;
  size_t n_ = 0;
};

}  // namespace quelt
