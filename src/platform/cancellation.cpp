#include "platform/cancellation.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "platform/process_testing.hpp"

namespace orv::platform {
namespace {

// Read and written by signal handlers, so lock-free atomics only.
std::atomic<std::uint64_t> cancels{0};
// The count of cancellations the last resume ended.
std::atomic<std::uint64_t> resumed{0};
std::atomic<int> watches{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free);

// A cancelled run stops its child within the grace a time-out gets and reaps it: the bound is
// for a child the system cannot reap (stuck in the kernel). Clearing the wake-up early costs
// no more than a run that runs on to its own limit.
constexpr auto kLongestResumeWait = std::chrono::seconds(10);

std::mutex resume_mutex;

}  // namespace

CancelMark cancel_mark() noexcept {
  return {cancels.load()};
}

bool cancelled_since(CancelMark mark) noexcept {
  return mark.cancels != resumed.load() || cancels.load() != mark.cancels;
}

void count_cancellation() noexcept {
  cancels.fetch_add(1);
}

bool runs_cancelled() noexcept {
  return cancels.load() != resumed.load();
}

CancelWatch::CancelWatch(bool active) noexcept : active_(active) {
  if (active_) watches.fetch_add(1);
}

CancelWatch::~CancelWatch() {
  if (active_) watches.fetch_sub(1);
}

void forget_watches_after_fork() noexcept {
  watches.store(0);
}

void resume_all_runs() {
  std::lock_guard lock(resume_mutex);
  const std::uint64_t ended = cancels.load();
  if (ended == resumed.load()) return;
  // Every run watching now began before this resume, so it is cancelled and stopping.
  const auto give_up = std::chrono::steady_clock::now() + kLongestResumeWait;
  while (watches.load() != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clear_cancel_wake();
  // A cancellation that came during the resume outlives it: `ended` is older than its count.
  resumed.store(ended);
}

void reset_cancellation_for_testing() {
  resume_all_runs();
}

}  // namespace orv::platform
