// What a POSIX run watches besides its child: the process's cancellation (cancel_all_runs), and
// the supervisor that stops the run's process group if this process ends while it is in flight
// (supervisor_posix.hpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace orv::platform::posix {

// The descriptor that becomes readable once cancel_all_runs() has been called: an eventfd,
// created on first use and kept for the life of the process. -1 when it cannot be created
// (the runs then only see the flag, at their next wake-up).
int cancel_descriptor();

// One run's registration with the supervisor, from just before its child is started until the
// child has exited (or could not be started).
class SupervisedRun {
 public:
  // Announces a new run, starting this process's supervisor if it has none. Best effort: when
  // no supervisor can be had, the run goes on without one.
  SupervisedRun();
  ~SupervisedRun() { release(); }
  SupervisedRun(const SupervisedRun&) = delete;
  SupervisedRun& operator=(const SupervisedRun&) = delete;

  // "ORV_RUN_ID=<the run's id>", for the child's environment: how the supervisor finds the
  // child if this process dies before started() (see supervisor_posix.hpp).
  const std::string& environment_entry() const { return entry_; }

  // The child was started: `leader` leads a process group of its own and is not reaped yet;
  // `pidfd` is its pidfd, or -1.
  void started(pid_t leader, int pidfd);

  // Ends the registration; idempotent. Call it once the child has exited and before it is
  // reaped (until the reap its pid, and so the group id, cannot be given to another process),
  // or when it could not be started.
  void release();

 private:
  std::uint64_t id_;
  std::string entry_;
  bool active_ = true;
};

// This process's end of the socket to its supervisor, for a run's poll set, or -1. It becomes
// readable (end of file) when the supervisor dies; the run then calls supervisor_lost(). The
// number stays the same when a supervisor is replaced, so it can be polled without a lock.
int supervisor_channel();

// Replaces a supervisor that died (killed, crashed) and tells the new one every group in
// flight. Does nothing when another thread has already done it. A supervisor that dies within
// a second of its start three times in a row is not replaced again: the process's runs then go
// on without one (and keep their limits), rather than starting a process on every wake-up.
void supervisor_lost();

}  // namespace orv::platform::posix
