// For tests only: what run_process keeps for the life of the process, reached from outside.
#pragma once

#include <chrono>

namespace orv::platform {

// Undoes cancel_all_runs(): later runs start again. Not safe while runs are in flight.
void reset_cancellation_for_testing();

// The process id of this process's run supervisor (POSIX), or -1 when it has none (always on
// Windows, where the job object does its work).
int supervisor_pid_for_testing();

// Makes every later run wait this long between starting its child and telling the supervisor
// the child's process group (POSIX), as a host thread that is not scheduled for a while would.
void delay_after_spawn_for_testing(std::chrono::milliseconds delay);

// Makes every supervisor started from now on stop itself (SIGSTOP) before it says hello, as one
// that hangs would (POSIX).
void supervisors_never_answer_for_testing();

}  // namespace orv::platform
