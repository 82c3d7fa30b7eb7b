#include "interrupt.hpp"

#include <atomic>
#include <csignal>
#include <iostream>

#include "orv/git.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace orv::cli {
namespace {

// The first signal's number, 0 before one came. Written by the handlers.
std::atomic<int> interrupted_by{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: an atomic exchange, cancel_git_runs, and _exit.
void on_interrupt(int signal) {
  int first = 0;
  if (!interrupted_by.compare_exchange_strong(first, signal)) {
    // Asked again: the person does not want to wait for the command to unwind. Any git still
    // running is stopped by the run supervisor once this process is gone.
    ::_exit(128 + first);
  }
  orv::cancel_git_runs();
}

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      on_interrupt(SIGINT);
      return TRUE;
    default:
      // Closing the console, logging off, shutting down: the system ends the process after the
      // handlers return, and the jobs that hold git are closed with it.
      on_interrupt(SIGTERM);
      return FALSE;
  }
}
#endif

}  // namespace

void stop_git_on_interrupt() {
#ifdef _WIN32
  ::SetConsoleCtrlHandler(&on_console_event, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = &on_interrupt;
  sigemptyset(&action.sa_mask);
  // Restarted, so that no system call of the command fails with EINTR because of us; the git
  // runner notices the cancellation through its own wake-up.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM})
    ::sigaction(signal, &action, nullptr);
#endif
}

int exit_status_after_interrupt(int status) {
  const int signal = interrupted_by.load();
  if (signal == 0) return status;
  std::cerr << "orv-tracked: interrupted (" << (signal == SIGINT ? "SIGINT" : "SIGTERM")
            << "); git stopped\n";
  return 128 + signal;
}

}  // namespace orv::cli
