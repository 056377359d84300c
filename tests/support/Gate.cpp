#include "tests/support/Gate.h"

namespace test_support {

Gate::Gate() : state_(std::make_shared<State>()) {}

int Gate::pass(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mutex);
  int number = ++state_->arrivals;
  state_->changed.notify_all();
  state_->changed.wait_for(lock, bound, [&] { return state_->released; });
  return number;
}

int Gate::arrive() {
  std::lock_guard lock(state_->mutex);
  int number = ++state_->arrivals;
  state_->changed.notify_all();
  return number;
}

bool Gate::waitForRelease(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, bound, [&] { return state_->released; });
}

bool Gate::waitForArrivals(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->arrivals >= count; });
}

int Gate::arrivals() const {
  std::lock_guard lock(state_->mutex);
  return state_->arrivals;
}

void Gate::release() {
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

}  // namespace test_support
