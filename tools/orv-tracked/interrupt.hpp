// Ctrl-C and SIGTERM for orv-tracked: the git a command is running is stopped, not left behind.
//
// The tool is the application, so it may install signal handlers; the library never does. The
// library's run supervisor would stop git anyway once the tool had died of the signal, but
// stopping it from inside lets the command end in order: the git in flight is stopped with its
// whole process group (SIGTERM, 100 ms of grace, SIGKILL), the command fails at its next git
// step without starting another, and the tool exits with the status a shell expects.
#pragma once

namespace orv::cli {

// Installs the handlers: SIGINT and SIGTERM on POSIX, a console control handler on Windows.
// The first signal cancels every git run of the process (orv::cancel_git_runs); a second one
// ends the tool at once, with the status of the first. Call once, before any git runs.
void stop_git_on_interrupt();

// `status`, unless an interrupt came: then 128 + its signal number (130 for SIGINT or Ctrl-C,
// 143 for SIGTERM), after a line on standard error saying so.
int exit_status_after_interrupt(int status);

}  // namespace orv::cli
