// Writing to standard error without SIGPIPE.
//
// A host whose standard error is a pipe (a service manager's log, `runtime | head`, a parent that
// reads its child's output) keeps SIGPIPE at its default more often than not, and the reader may
// be gone by the time the library has something to say: a plain write would then kill the host
// in the middle of a commit. The library must not change the host's disposition, so the signal
// is blocked in the writing thread for the write alone; a write to a broken pipe then fails with
// EPIPE and leaves SIGPIPE pending on this thread (the kernel directs it at the writing thread),
// which is taken back with sigtimedwait before the mask is restored; sigtimedwait takes a
// thread's own pending signal before one pending for the whole process. Where the host itself
// had SIGPIPE blocked in this thread and one was already pending, nothing is taken: signals of
// one number do not queue, so that one may be the host's and the write added nothing to it.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/standard_error.hpp"

namespace orv::platform {

void write_standard_error(std::string_view text) noexcept {
  const int saved_errno = errno;
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  const bool blocked = ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) == 0;
  sigset_t pending;
  const bool pending_before = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

  bool broken = false;
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    broken = n < 0 && errno == EPIPE;
    break;  // closed, full and non-blocking, or failing: the line is lost
  }

  if (blocked) {
    const bool host_blocked = sigismember(&previous, SIGPIPE) == 1;
    if (broken && !(host_blocked && pending_before)) {
      const timespec now_only{0, 0};
      while (::sigtimedwait(&pipe_only, nullptr, &now_only) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  errno = saved_errno;
}

bool is_console(int) noexcept {
  return false;
}

void write_console(int stream, std::string_view text) noexcept {
  if (stream == 2) {
    write_standard_error(text);
    return;
  }
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      return;
    }
  }
}

}  // namespace orv::platform
