#include "platform/fork_close_posix.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace orv::platform::posix {
namespace {

// Each descriptor stored plus one, so that the zero a static array starts with means a free
// slot. A host holds a few per thread inside the library: three lock files, a file being read or
// written and six descriptors of a run at the most.
constexpr std::size_t kSlots = 4096;
std::array<std::atomic<int>, kSlots> entered{};
// Where the next search for a free slot starts, so that a busy process does not scan from 0.
std::atomic<std::size_t> next_free{0};

// The shields held (the low bits) and whether a fork is under way (kForking). A futex-backed
// atomic rather than a mutex: the child's handler resets it with a store, where a mutex held
// across fork() by another thread could not be unlocked in the child.
constexpr std::uint32_t kForking = 1u << 31;
std::atomic<std::uint32_t> shield_state{0};

// Waits until no fork is under way, then changes the state to `next(state)` in one step: a fork
// that starts in between makes the exchange fail and the wait begin again.
template <typename Next>
void when_no_fork_is_under_way(Next next) noexcept {
  std::uint32_t state = shield_state.load();
  for (;;) {
    if ((state & kForking) != 0) {
      shield_state.wait(state);
      state = shield_state.load();
      continue;
    }
    if (shield_state.compare_exchange_weak(state, next(state))) return;
  }
}

// Counts one shield more.
void take_shield() noexcept {
  when_no_fork_is_under_way([](std::uint32_t state) { return state + 1; });
}

void drop_shield() noexcept {
  // The last shield of those a fork is waiting for wakes it.
  if (shield_state.fetch_sub(1) == (kForking | 1)) shield_state.notify_all();
}

// Marks a fork under way (after any other thread's fork has finished), then waits for every
// shield held to be dropped.
void before_fork() {
  when_no_fork_is_under_way([](std::uint32_t state) { return state | kForking; });
  for (std::uint32_t state = shield_state.load(); state != kForking; state = shield_state.load())
    shield_state.wait(state);
}

void after_fork_in_parent() {
  shield_state.store(0);
  shield_state.notify_all();
}

// In the child: only async-signal-safe calls (close, atomics). Its one thread holds no shield.
void after_fork_in_child() {
  for (auto& slot : entered) {
    if (const int stored = slot.exchange(0); stored > 0) (void)::close(stored - 1);
  }
  shield_state.store(0);
}

void install_handlers_once() {
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    (void)::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
  });
}

}  // namespace

ForkShield::ForkShield() noexcept {
  install_handlers_once();
  take_shield();
}

ForkShield::~ForkShield() {
  drop_shield();
}

int enter_for_fork_close(int fd) noexcept {
  const std::size_t start = next_free.load(std::memory_order_relaxed);
  for (std::size_t n = 0; n < kSlots; ++n) {
    const std::size_t i = (start + n) % kSlots;
    int expected = 0;
    if (entered[i].compare_exchange_strong(expected, fd + 1)) {
      next_free.store((i + 1) % kSlots, std::memory_order_relaxed);
      return static_cast<int>(i);
    }
  }
  return -1;
}

int close_entered(int fd, int slot) noexcept {
  ForkShield shield;
  if (slot >= 0) {
    int expected = fd + 1;
    if (!entered[static_cast<std::size_t>(slot)].compare_exchange_strong(expected, 0)) return 0;
  }
  // Not retried on EINTR: on Linux the descriptor is gone either way, and a retry could close
  // one another thread has just been given.
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace orv::platform::posix
