// Descriptors that a child made by fork() alone (no exec) closes at once.
//
// Close-on-exec acts only at exec. A host that forks workers without exec while another thread
// is inside the library would otherwise give each worker a copy of whatever the library had open
// at that moment: a lock file (the worker would keep the lock until it exits), or a pipe to or
// from git (git would wait for an end of input the worker's copy never lets come, or a status
// would never reach end of file). The library enters such descriptors here for as long as they
// are open, and a fork handler closes the child's copies; the parent's stay as they are.
#pragma once

namespace orv::platform::posix {

// Enters `fd`; gives its slot, to pass to close_entered, or -1 when the registry is full (the
// descriptor then works as before, only a fork is not taken care of).
int enter_for_fork_close(int fd) noexcept;

// Closes `fd`, entered at `slot` (or not entered, -1). In a forked child whose fork handler has
// already closed it, does nothing: the number may name another file there by now.
void close_entered(int fd, int slot) noexcept;

}  // namespace orv::platform::posix
