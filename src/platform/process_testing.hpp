// For tests only: what run_process keeps for the life of the process, reached from outside.
#pragma once

namespace orv::platform {

// Undoes cancel_all_runs(): later runs start again. Not safe while runs are in flight.
void reset_cancellation_for_testing();

// The process id of this process's run supervisor (POSIX), or -1 when it has none (always on
// Windows, where the job object does its work).
int supervisor_pid_for_testing();

}  // namespace orv::platform
