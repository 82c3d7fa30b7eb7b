// Descriptors that a child made by fork() alone (no exec) closes at once.
//
// Close-on-exec acts only at exec. A host that forks workers without exec while another thread
// is inside the library would otherwise give each worker a copy of whatever the library had open
// at that moment: a lock file (the worker would keep the lock until it exits), a pipe to or from
// git (git would wait for an end of input the worker's copy never lets come, or a status would
// never reach end of file), a file being written. The library enters such descriptors here for
// as long as they are open, and a fork handler closes the child's copies; the parent's stay as
// they are.
//
// Entering is a step of its own after the system call that makes the descriptor, and leaving one
// before the call that closes it, so a fork between the two would copy a descriptor the handler
// does not know of. Both pairs of steps therefore run under a ForkShield, which fork() waits for:
// a fork happens before the pair or after it, never in between.
#pragma once

namespace orv::platform::posix {

// Holds fork() back while it lives, in every thread of the process: the fork handler waits
// until no shield is held, and no shield is taken while a fork is under way. Hold it only across
// the system calls that make (or close) a descriptor and its entry here: it is what a fork at
// that moment waits for. Not reentrant (a thread that forked while holding one would wait for
// itself), and never held while waiting for anything else.
class ForkShield {
 public:
  ForkShield() noexcept;
  ~ForkShield();
  ForkShield(const ForkShield&) = delete;
  ForkShield& operator=(const ForkShield&) = delete;
};

// Enters `fd`, made under the ForkShield the caller holds; gives its slot, to pass to
// close_entered, or -1 when the registry is full (the descriptor then works as before, only a
// fork is not taken care of).
int enter_for_fork_close(int fd) noexcept;

// Closes `fd`, entered at `slot` (or not entered, -1), under a ForkShield of its own. In a
// forked child whose fork handler has already closed it, does nothing: the number may name
// another file there by now. Gives 0, or the errno of a close that failed (a file system that
// writes back late, such as NFS, reports there what it could not store).
int close_entered(int fd, int slot) noexcept;

}  // namespace orv::platform::posix
