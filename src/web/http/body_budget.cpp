/*
 * Grants memory by compare-and-swap; a lost race reloads `left` and tests the room again.
 */
#include "web/http/body_budget.h"

namespace corvatel::web {

bool BodyBudget::Take(size_t bytes) {
  size_t left = left_.load();
  do {
    if (left < bytes) return false;
  } while (!left_.compare_exchange_weak(left, left - bytes));
  return true;
}

}  // namespace corvatel::web
