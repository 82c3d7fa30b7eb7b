// The supervising process that stops a host's runs when the host ends (POSIX).
//
// One per host process, started on the first run (run_watch_posix.cpp) and shared by every run
// after it; in a host that adopts it as its child, one per stretch of runs (kAdoptedIdleLimit). The
// host tells it, over a socket, which runs it has in flight; when that socket reaches end of file,
// the host is gone (exited, crashed, killed, or replaced by exec), and the supervisor stops every
// run still in flight the way a time-out does (SIGTERM to the run's process group, the grace,
// SIGKILL), then exits.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orv::platform::posix {

// How long a stopped child gets between SIGTERM and SIGKILL, after a time-out, a cancellation or
// its host's end alike. git removes its lock files on SIGTERM (not on SIGKILL), so the grace is
// what keeps an index.lock from being left behind.
inline constexpr auto kTerminateGrace = std::chrono::milliseconds(100);

// Every child of a run gets kRunIdVariable=<the run's id as 16 lower-case hex digits> in its
// environment, and passes it on to what it starts. The supervisor uses it to find a run whose
// host died after announcing it and before it could tell its process group: the child may be
// running by then (the host's thread can be held up for milliseconds on a loaded machine).
inline constexpr char kRunIdVariable[] = "ORV_RUN_ID";

// A supervisor that its host adopts (the host is the first process of a PID namespace, or a
// child subreaper) leaves once no run has been in flight for this long, so that a host waiting
// for all of its children at its end is held up by at most this much. Runs closer together than
// this (the dozen runs of one commit) share one supervisor.
inline constexpr auto kAdoptedIdleLimit = std::chrono::milliseconds(200);

// One message from the host, sent as one SOCK_SEQPACKET record. kWatch carries the leader's
// pidfd as SCM_RIGHTS when the system has pidfds.
struct SupervisorRecord {
  enum Op : std::int32_t {
    kAnnounce = 1,  // run `run` is about to start its child
    kWatch = 2,     // its child was started as the leader of process group `group`
    kRelease = 3,   // its child has exited (and is about to be reaped), or never started
    // kAnnounce, answered with a SupervisorReply: how a host announces a run to a supervisor that
    // may be leaving (one with an idle limit), which must not start the run's child unless the
    // supervisor took it.
    kAnnounceAndReply = 4,
  };
  std::int32_t op;
  std::int32_t group;
  std::uint64_t run;
};

// The answer to kAnnounceAndReply.
struct SupervisorReply {
  enum Op : std::int32_t {
    kTaken = 1,    // the run is watched
    kLeaving = 2,  // the supervisor is leaving (idle limit) and did not take the run
  };
  std::int32_t op;
};

// The supervisor's first and only message: its process id, once it is ready to watch, and its
// pidfd as SCM_RIGHTS when the system has pidfds.
struct SupervisorHello {
  std::int32_t pid;
};

// One record to send with sendmsg, with `fd` attached as SCM_RIGHTS when it is not negative (a
// pidfd, for the hello and kWatch). The message points into the object, which therefore stays
// where it was made. Only fills in structures: async-signal-safe, for the supervisor's side too.
struct RecordMessage {
  RecordMessage(void* record, std::size_t size, int fd) noexcept {
    std::memset(&data, 0, sizeof data);
    std::memset(control, 0, sizeof control);
    std::memset(&message, 0, sizeof message);
    data.iov_base = record;
    data.iov_len = size;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (fd < 0) return;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  RecordMessage(const RecordMessage&) = delete;
  RecordMessage& operator=(const RecordMessage&) = delete;

  iovec data;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message;
};

// Becomes the supervisor: never returns. To be called in a process just forked from the host
// (through _Fork, so that no fork handler ran), which must already be in a session of its own
// and must not be the host's child (so that a host waiting for its own children never waits for
// it). `channel` is the supervisor's end of the socket; every other descriptor is closed.
// `leaves_when_idle`: the host will adopt it once the process that forked it exits, and it
// leaves once no run has been in flight for kAdoptedIdleLimit (after a first record).
//
// Only async-signal-safe calls from the fork on: the host may have had other threads, whose
// locks and heap may be in any state in this copy of its memory.
[[noreturn]] void run_supervisor(int channel, bool leaves_when_idle);

}  // namespace orv::platform::posix
