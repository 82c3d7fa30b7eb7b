// The process's cancellation state, shared by the POSIX and Windows runners and the file lock.
//
// Why it is counted rather than flagged: a host may cancel (from a signal handler) and later
// resume, so that a shutdown phase can be cancelled and a final flush still run. A run or wait
// takes a mark when it begins and is cancelled when a cancellation came since, or was in force
// at its start; comparing counters, not reading a flag, means a run in flight during a cancel
// that is resumed a moment later still sees it was cancelled.
//
// The wake-up object the runs wait on (an eventfd, a manual-reset event) stays signalled once
// cancelled. Resuming clears it only after every run that watched it has ended: a run woken by
// the cancellation that found it cleared before it looked again would sleep on to its limit.
#pragma once

#include <cstdint>

namespace orv::platform {

struct CancelMark {
  std::uint64_t cancels = 0;
};

// The state now, for cancelled_since. Async-signal-safe.
CancelMark cancel_mark() noexcept;

// Whether the process was cancelled at `mark`, or has been cancelled after it. Async-signal-safe.
bool cancelled_since(CancelMark mark) noexcept;

// Counts a cancellation. Async-signal-safe. The caller then wakes the runs.
void count_cancellation() noexcept;

// Held by a run that waits on the wake-up object, for as long as it may wait on it.
class CancelWatch {
 public:
  explicit CancelWatch(bool active) noexcept;
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  bool active_;
};

// A child of fork() has no runs in flight: the parent's other threads did not come with it.
void forget_watches_after_fork() noexcept;

// Clears the wake-up object (each platform's runner defines it).
void clear_cancel_wake() noexcept;

}  // namespace orv::platform
