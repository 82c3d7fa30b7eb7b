// Running a child program with piped standard streams and an optional time limit.
//
// This is the only place that creates processes. POSIX and Windows each implement run_process
// in their own file (process_posix.cpp, process_windows.cpp); everything above calls this API.
//
// One rule on both platforms: a run never outlives the process that started it. When this
// process ends, however it ends (returning from main, a crash, SIGKILL, an exec), every run it
// has in flight is stopped at once with everything the child started: on POSIX a small
// supervising process sends SIGTERM to the run's process group, and SIGKILL after the same short
// grace a time-out gets (supervisor_posix.hpp); on Windows the run's job object is closed
// with the process and kills its processes. A child that was killed this way may leave git lock
// files behind; those are recovered by the library above.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "orv/result.hpp"

namespace orv::platform {

enum class Capture {
  kPipe,     // collected in full into ProcessOutput
  kDiscard,  // the null device
};

struct ProcessSpec {
  // Found on the search path by the platform's usual rules, unless it contains a separator.
  std::string program;
  // argv[1..]; every element reaches the child as exactly one argument. There is no shell.
  std::vector<std::string> args;
  // Absent: the child's standard input is the null device. Present (even empty): a pipe that
  // carries these bytes and is then closed, so the child sees end of input after them.
  std::optional<std::string> input;
  Capture out = Capture::kPipe;
  Capture err = Capture::kPipe;
  // Added to (or replacing same-named entries of) the inherited environment, in this order.
  std::vector<std::pair<std::string, std::string>> env_overrides;
  // Inherited variables the child does not get (unless an override sets them again).
  std::vector<std::string> env_removed;
  // Absent: no limit. When the limit passes, the child and everything it started in its
  // process group (POSIX) or job (Windows) is terminated, and the run still waits for it.
  std::optional<std::chrono::nanoseconds> limit;
  // For the few short, limited runs that put things back in order after a cancellation (undoing
  // a half-done operation, handing back files set aside): they start, and run to their end or
  // their limit, even once cancel_all_runs() has been called. Leaving them undone would leave the
  // user's state half changed for good, where finishing costs a moment.
  bool outlives_cancellation = false;
};

struct ProcessOutput {
  // The exit code when the child exited normally; on POSIX a child ended by a signal reports
  // 128 + the signal number, as a shell would.
  int exit_code = 0;
  bool timed_out = false;  // true only when the limit actually passed and we stopped the child
  std::string out;
  std::string err;
};

struct ProcessFailure {
  enum class Kind {
    kSpawnFailed,  // the child could not be created (program missing, not executable, ...)
    kIo,           // the child ran, but waiting for it or collecting its output failed
    kCancelled,    // cancel_all_runs() was called: the child was stopped, or never started
  };
  Kind kind;
  std::error_code error;
};

// Runs the child to completion and reaps it. Never throws for OS failures (std::bad_alloc may
// still propagate). Never changes process-wide state such as signal dispositions. A failure to
// start the child (kSpawnFailed) carries the system's reason: ENOENT for a program not found,
// EMFILE or EAGAIN for a process out of descriptors or processes.
// Once cancel_all_runs() has been called, fails with kCancelled without starting anything (unless
// the request outlives cancellation); a run in flight at that moment stops its child the way a
// time-out does (POSIX: SIGTERM to the process group, the grace, SIGKILL; Windows: the job ended),
// reaps it and fails with kCancelled, unless the child had already exited by itself.
Result<ProcessOutput, ProcessFailure> run_process(const ProcessSpec& request);

// Whether a kSpawnFailed error says the program was not found.
bool program_not_found(std::error_code error) noexcept;

// Cancels every run of this process, those in flight and all later ones, until
// resume_all_runs() (see run_process). Returns at once, without waiting for the children to
// stop. Async-signal-safe and callable from any thread: it counts the cancellation and wakes the
// runs' wait loops (POSIX: a write to an eventfd; Windows: SetEvent), for a signal or console
// handler of the application. The library itself never installs one.
void cancel_all_runs() noexcept;

// Ends the cancellations made so far: runs started after it start their children again. Runs
// that were in flight stay cancelled; it waits (up to 10 s) for those still stopping, so that
// the wake-up they wait on can be cleared. Not async-signal-safe. A cancellation that comes while
// it runs is in force when it returns.
void resume_all_runs();

// Whether a cancellation is in force (made, and not ended by resume_all_runs). Async-signal-safe.
bool runs_cancelled() noexcept;

}  // namespace orv::platform
