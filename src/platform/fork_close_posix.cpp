#include "platform/fork_close_posix.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace orv::platform::posix {
namespace {

// Each descriptor stored plus one, so that the zero a static array starts with means a free
// slot. Lock-free, so that the fork handler (which may run while another thread was inside
// enter or close) needs no mutex. A host holds a few per thread inside the library: three lock
// files and six pipe ends at the most.
constexpr std::size_t kSlots = 4096;
std::array<std::atomic<int>, kSlots> entered{};
// Where the next search for a free slot starts, so that a busy process does not scan from 0.
std::atomic<std::size_t> next_free{0};

// In the child: only async-signal-safe calls (close, atomics).
void close_copies_in_child() {
  for (auto& slot : entered) {
    if (const int stored = slot.exchange(0); stored > 0) (void)::close(stored - 1);
  }
}

}  // namespace

int enter_for_fork_close(int fd) noexcept {
  static std::once_flag handler;
  std::call_once(handler, [] { (void)::pthread_atfork(nullptr, nullptr, &close_copies_in_child); });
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

void close_entered(int fd, int slot) noexcept {
  if (slot >= 0) {
    int expected = fd + 1;
    if (!entered[static_cast<std::size_t>(slot)].compare_exchange_strong(expected, 0)) return;
  }
  // Not retried on EINTR: on Linux the descriptor is gone either way, and a retry could close
  // one another thread has just been given.
  (void)::close(fd);
}

}  // namespace orv::platform::posix
