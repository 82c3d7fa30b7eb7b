// The supervising process that stops a host's runs when the host ends (POSIX).
//
// One per host process, started on the first run (run_watch_posix.cpp) and shared by every run
// after it. The host tells it, over a socket, which process groups it has in flight; when that
// socket reaches end of file, the host is gone (exited, crashed, killed, or replaced by exec),
// and the supervisor stops every group still in flight the way a time-out does (SIGTERM to the
// group, the grace, SIGKILL), then exits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

namespace orv::platform::posix {

// How long a stopped child gets between SIGTERM and SIGKILL, after a time-out, a cancellation or
// its host's end alike. git removes its lock files on SIGTERM (not on SIGKILL), so the grace is
// what keeps an index.lock from being left behind.
inline constexpr auto kTerminateGrace = std::chrono::milliseconds(100);

// One message from the host, sent as one SOCK_SEQPACKET record. kWatch carries the leader's
// pidfd as SCM_RIGHTS when the system has pidfds.
struct SupervisorRecord {
  enum Op : std::int32_t {
    kWatch = 1,    // a child was started as the leader of process group `group`
    kRelease = 2,  // that child has exited (and is about to be reaped): forget the group
  };
  std::int32_t op;
  std::int32_t group;
};

// The supervisor's first and only message: its process id, once it is ready to watch.
struct SupervisorHello {
  std::int32_t pid;
};

// Becomes the supervisor: never returns. To be called in a process just forked from the host
// (through _Fork, so that no fork handler ran), which must already be in a session of its own
// and must not be the host's child (so that a host waiting for its own children never waits for
// it). `channel` is the supervisor's end of the socket; every other descriptor is closed.
//
// Only async-signal-safe calls from the fork on: the host may have had other threads, whose
// locks and heap may be in any state in this copy of its memory.
[[noreturn]] void run_supervisor(int channel);

}  // namespace orv::platform::posix
