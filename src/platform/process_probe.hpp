// Looking at a process by its id, from outside: what the tests use to check that a time-out or a
// host's death left nothing running.
#pragma once

namespace orv::platform {

// Whether the process with this id is still running. On POSIX a zombie (ended, not yet reaped)
// counts as ended. An id may be reused once its process has ended and been reaped, so the answer
// is only meaningful for a process known to have existed a moment ago.
bool process_running(long pid);

// The id of the calling process.
long current_process_id();

}  // namespace orv::platform
