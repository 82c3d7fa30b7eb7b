// POSIX child processes: posix_spawn, one poll loop, a steady-clock deadline.
//
// Why it is built this way:
// - posix_spawn, not fork: the caller may be multi-threaded, and glibc's posix_spawn uses
//   CLONE_VFORK, which is both safe there and cheap.
// - Every descriptor we create is close-on-exec from birth, so a child started by another
//   thread at the same moment cannot inherit our pipes and hold them open.
// - The child gets its own session (POSIX_SPAWN_SETSID): its own process group, so that on a
//   time-out we can stop git together with whatever it started (ssh, hooks, helpers), and no
//   controlling terminal, so git can never stop to prompt on one.
// - Child exit is watched through a pidfd in the same poll set as the pipes. A grandchild that
//   keeps our pipes open therefore cannot hold the call after the child has exited.
// - Input goes through a socket pair rather than a pipe: send() with MSG_NOSIGNAL reports a
//   child that stopped reading as EPIPE instead of raising SIGPIPE, so the library never needs
//   to touch the process's signal state.
// - A host whose children another may reap (SIGCHLD ignored, so the kernel reaps them, or a
//   handler that waits for any child) would lose the child's exit status, and its pid (the run's
//   process group id) could be given to another process while we still signal the group or open
//   its pidfd. There the child is a relay, /bin/sh with default dispositions, that runs the
//   program, writes its exit status to a socket of its own, and then waits for us to let it go:
//   until then it holds its pid, whoever reaps children (see kRelayScript).
// - The run never outlives this process: from just before its child is started until the child
//   has exited, the run is registered with the process's supervisor (run_watch_posix.hpp), which
//   stops the child's process group if this process ends first. The same poll loop watches the
//   cancellation event (cancel_all_runs) and the supervisor's socket, to replace a supervisor that
//   died.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/cancellation.hpp"
#include "platform/fork_close_posix.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/run_watch_posix.hpp"
#include "platform/supervisor_posix.hpp"

extern char** environ;  // NOLINT: the POSIX interface

namespace orv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using posix::kTerminateGrace;

// Without a pidfd we learn of the child's exit by polling waitpid; these bound that interval.
constexpr auto kMinExitPoll = std::chrono::milliseconds(1);
constexpr auto kMaxExitPoll = std::chrono::milliseconds(20);

std::error_code errno_code(int value) {
  return {value, std::system_category()};
}

// A descriptor of a run: a pipe's end, the input socket, the pidfd. A host's worker forked
// without exec while the run is in flight closes its copy at once (fork_close_posix.hpp): a
// worker holding our end of git's input would keep git waiting for its end, past its limit.
class Fd {
 public:
  Fd() = default;
  // To be made under the ForkShield that was held when the descriptor was created, so that no
  // fork copies it before the handler knows of it.
  explicit Fd(int fd) : fd_(fd), slot_(fd >= 0 ? posix::enter_for_fork_close(fd) : -1) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), slot_(std::exchange(other.slot_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
      slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) posix::close_entered(fd_, slot_);
    fd_ = -1;
    slot_ = -1;
  }

 private:
  int fd_ = -1;
  int slot_ = -1;
};

struct FdPair {
  Fd parent;  // our end
  Fd child;   // the end that becomes the child's 0, 1 or 2
};

Result<FdPair, std::error_code> make_output_pipe() {
  posix::ForkShield shield;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(errno_code(errno));
  return FdPair{Fd(fds[0]), Fd(fds[1])};
}

Result<FdPair, std::error_code> make_input_channel() {
  posix::ForkShield shield;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return unexpected(errno_code(errno));
  }
  // The child only reads; we only write.
  ::shutdown(fds[1], SHUT_WR);
  ::shutdown(fds[0], SHUT_RD);
  return FdPair{Fd(fds[0]), Fd(fds[1])};
}

// The relay's status socket: it writes the program's status, then reads until our end closes.
Result<FdPair, std::error_code> make_relay_channel() {
  posix::ForkShield shield;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return unexpected(errno_code(errno));
  }
  return FdPair{Fd(fds[0]), Fd(fds[1])};
}

std::error_code set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno_code(errno);
  return {};
}

bool same_name(const char* entry, const std::string& name) {
  return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

// The inherited environment without the removed names and with the overrides applied, and the
// run's id last: a same-named inherited entry is dropped (a host that is itself a child of
// another run carries that run's id), the override is appended.
std::vector<std::string> build_environment(const ProcessSpec& request, const std::string& run_id) {
  const std::string run_id_name(posix::kRunIdVariable);
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    bool overridden = same_name(*entry, run_id_name) ||
                      std::any_of(request.env_overrides.begin(), request.env_overrides.end(),
                                  [&](const auto& kv) { return same_name(*entry, kv.first); });
    bool removed = std::any_of(request.env_removed.begin(), request.env_removed.end(),
                               [&](const auto& name) { return same_name(*entry, name); });
    if (!overridden && !removed) env.emplace_back(*entry);
  }
  for (const auto& [name, value] : request.env_overrides) {
    if (name != run_id_name) env.push_back(name + "=" + value);
  }
  env.push_back(run_id);
  return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings)
    pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    // The child starts with no blocked signals and with default dispositions: a host that
    // ignores SIGTERM or SIGPIPE must not hand that on to git, or our SIGTERM would not stop it.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ok_ = posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
          posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
          posix_spawnattr_setflags(
              &attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  bool ok() const { return ok_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void dup_to(int fd, int target) { note(posix_spawn_file_actions_adddup2(&actions_, fd, target)); }
  void open_null(int target, int flags) {
    note(posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0));
  }
  // Belt and braces beside O_CLOEXEC: descriptors the host opened without it do not reach git.
  void close_from(int first) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    note(posix_spawn_file_actions_addclosefrom_np(&actions_, first));
#else
    (void)first;
#endif
  }
  bool ok() const {
    return ok_;
  }
  const posix_spawn_file_actions_t* get() const {
    return &actions_;
  }

 private:
  void note(int rc) {
    ok_ = ok_ && rc == 0;
  }
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  posix::ForkShield shield;
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by definition
  return Fd(fd >= 0 ? static_cast<int>(fd) : -1);
#else
  (void)pid;
  return Fd();
#endif
}

// Whether a child of this process may be reaped by someone other than the run: SIGCHLD ignored
// or SA_NOCLDWAIT (the kernel reaps children as they exit), a handler (which may wait for any
// child), or SIGCHLD blocked in this thread (a host that takes it through signalfd or sigwait,
// and then waits for any child). Only reads the disposition and the mask. A thread of the host's
// that waits for any child with SIGCHLD neither handled nor blocked cannot be seen from here.
bool children_may_be_reaped_elsewhere() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return false;
  if ((current.sa_flags & (SA_SIGINFO | SA_NOCLDWAIT)) != 0) return true;
  if (current.sa_handler != SIG_DFL) return true;
  sigset_t blocked;
  return ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 &&
         sigismember(&blocked, SIGCHLD) == 1;
}

// The relay's program: runs "$@" without the status descriptor, writes its exit status (128 +
// the signal for one ended by a signal, as the shell gives it) to descriptor 3, and reads from it
// until we close our end. It outlives a SIGTERM to the group (a trap, which the program does not
// inherit: exec resets it), so that it still holds the group's id while the grace runs; SIGKILL
// ends it with the rest. End of file on our side means it is gone.
constexpr const char* kRelayScript = "trap : TERM; \"$@\" 3>&-; echo $? >&3; read x <&3";
constexpr int kRelayStatusFd = 3;

// Where execvp would find `program` on `path` (the child's PATH): the first regular file with
// execute permission. The relay is given that path, so that a missing program is a spawn
// failure as it is without the relay, not a shell's "not found".
std::optional<std::string> find_on_path(const std::string& program, const char* path) {
  if (program.find('/') != std::string::npos) return program;
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  for (;;) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry would mean the current directory, where a program is never looked for.
    if (dir.empty()) {
      if (colon == std::string_view::npos) return std::nullopt;
      dirs.remove_prefix(colon + 1);
      continue;
    }
    const std::string candidate = dir + "/" + program;
    struct stat meta {};
    if (::stat(candidate.c_str(), &meta) == 0 && S_ISREG(meta.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The limit counted from `now`; a limit too large to add (nanoseconds::max(), say) is no limit
// rather than an overflow into the past.
Clock::time_point deadline_after(Clock::time_point now,
                                 std::optional<std::chrono::nanoseconds> limit) {
  if (!limit) return Clock::time_point::max();
  if (*limit <= std::chrono::nanoseconds::zero()) return now;
  const auto room = Clock::time_point::max() - now;
  if (*limit >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(*limit);
}

int poll_timeout_ms(Clock::duration remaining) {
  if (remaining <= Clock::duration::zero()) return 0;
  // Round up, so that we never wake just before the deadline and spin.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
}

// One spawned child and the state of collecting from it.
class Child {
 public:
  Child(pid_t pid, posix::SupervisedRun& supervised, Fd out, Fd err, Fd in,
        const std::optional<std::string>& input, Fd relay_status)
      : pid_(pid),
        pidfd_(open_pidfd(pid)),
        supervised_(supervised),
        in_(std::move(in)),
        input_(input),
        relay_status_(std::move(relay_status)) {
    relay_ = relay_status_.valid();
    supervised_.started(pid_, pidfd_.get());
    streams_[0].fd = std::move(out);
    streams_[1].fd = std::move(err);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The supervisor holds its own copy of the pidfd; it lets go of the run before ours closes.
  ~Child() { supervised_.release(); }

  // Runs until the child has been reaped. Returns the first I/O error met, if any.
  // A run that does not heed cancellation (no mark) waits for its child like any other, up to its
  // limit.
  std::error_code run(std::optional<std::chrono::nanoseconds> limit,
                      std::optional<CancelMark> cancel_mark) {
    const bool heeds_cancellation = cancel_mark.has_value();
    for (auto& s : streams_) {
      if (s.fd.valid()) note(set_nonblocking(s.fd.get()));
    }
    if (in_.valid()) note(set_nonblocking(in_.get()));
    if (relay_) note(set_nonblocking(relay_status_.get()));

    auto deadline = deadline_after(Clock::now(), limit);
    auto exit_poll = std::chrono::duration_cast<Clock::duration>(kMinExitPoll);
    while (!reaped_) {
      auto now = Clock::now();
      if (phase_ == Phase::kRunning && heeds_cancellation && cancelled_since(*cancel_mark)) {
        // A child that finished just before has not been cancelled.
        reap(false);
        if (!reaped_) {
          cancelled_ = true;
          deadline = escalate(now);
        }
        continue;
      }
      if (now >= deadline) {
        // A child that finished just in time has not timed out.
        if (phase_ == Phase::kRunning) reap(false);
        if (!reaped_) {
          if (phase_ == Phase::kRunning) timed_out_ = true;
          deadline = escalate(now);
        }
        continue;
      }
      std::array<pollfd, 7> fds{};
      std::size_t count = 0;
      int out_slot = -1, err_slot = -1, in_slot = -1, pid_slot = -1, cancel_slot = -1,
          channel_slot = -1, report_slot = -1;
      if (streams_[0].fd.valid()) fds[out_slot = count++] = {streams_[0].fd.get(), POLLIN, 0};
      if (streams_[1].fd.valid()) fds[err_slot = count++] = {streams_[1].fd.get(), POLLIN, 0};
      if (in_.valid()) fds[in_slot = count++] = {in_.get(), POLLOUT, 0};
      if (pidfd_.valid()) fds[pid_slot = count++] = {pidfd_.get(), POLLIN, 0};
      // The relay's report is how a relayed run learns that the program exited.
      if (relay_ && !report_done_) fds[report_slot = count++] = {relay_status_.get(), POLLIN, 0};
      // Once the child is being stopped, a cancellation has nothing more to do (and its event
      // stays readable).
      if (phase_ == Phase::kRunning && heeds_cancellation && watch_cancel_event_) {
        fds[cancel_slot = count++] = {cancel_event_, POLLIN, 0};
      }
      if (const int channel = posix::supervisor_channel(); channel >= 0) {
        fds[channel_slot = count++] = {channel, POLLIN, 0};
      }

      auto wait = deadline - now;
      if (!pidfd_.valid()) wait = std::min<Clock::duration>(wait, exit_poll);
      int ready = ::poll(fds.data(), count, poll_timeout_ms(wait));
      if (ready < 0) {
        if (errno == EINTR) continue;
        note(errno_code(errno));
        kill_and_reap();
        break;
      }
      if (out_slot >= 0 && fds[out_slot].revents != 0) drain(streams_[0]);
      if (err_slot >= 0 && fds[err_slot].revents != 0) drain(streams_[1]);
      if (in_slot >= 0 && fds[in_slot].revents != 0) feed();
      if (channel_slot >= 0 && fds[channel_slot].revents != 0) posix::supervisor_lost();
      // Ready without a cancellation: the host closed the event and the number names a file of
      // its own now. Not watched again; the flag is still checked at every wake-up.
      if (cancel_slot >= 0 && fds[cancel_slot].revents != 0 && !cancelled_since(*cancel_mark)) {
        watch_cancel_event_ = false;
      }
      if ((pid_slot >= 0 && fds[pid_slot].revents != 0) ||
          (report_slot >= 0 && fds[report_slot].revents != 0)) {
        reap(false);
      } else if (!pidfd_.valid()) {
        reap(false);
        exit_poll = ready > 0 ? std::chrono::duration_cast<Clock::duration>(kMinExitPoll)
                              : std::min<Clock::duration>(exit_poll * 2, kMaxExitPoll);
      }
    }
    // Whatever the child wrote before it exited is already in the pipes; take it without
    // waiting for descendants that may still hold the write ends.
    for (auto& s : streams_)
      drain(s);
    return io_error_;
  }

  // The program's exit code, once the child has been reaped: what the relay reported when there
  // is one (its own status is the report's), else from the wait status; -1 when neither is known
  // (a relay stopped before it could report, and reaped by someone else).
  int exit_code() const {
    if (!relay_) return exit_code_of(status_);
    int code = 0;
    const char* const end = report_.data() + report_.size();
    const auto [stop, error] = std::from_chars(report_.data(), end, code);
    if (error == std::errc() && stop != report_.data() && stop != end && *stop == '\n') {
      return code;
    }
    return status_known_ ? exit_code_of(status_) : -1;
  }
  bool timed_out() const { return timed_out_; }
  bool cancelled() const { return cancelled_; }
  std::string take(int index) { return std::move(streams_[index].data); }

 private:
  enum class Phase { kRunning, kTerminating, kKilled };

  struct Stream {
    Fd fd;
    std::string data;
  };

  void note(std::error_code ec) {
    if (ec && !io_error_) io_error_ = ec;
  }

  // The deadline passed or the run was cancelled: the first time, SIGTERM to the child's whole
  // process group and a short grace; after the grace, SIGKILL. Returns the next deadline.
  Clock::time_point escalate(Clock::time_point now) {
    switch (phase_) {
      case Phase::kRunning:
        signal_group(SIGTERM);
        phase_ = Phase::kTerminating;
        return now + kTerminateGrace;
      case Phase::kTerminating:
        signal_group(SIGKILL);
        phase_ = Phase::kKilled;
        reap(true);  // SIGKILL cannot be caught; the child is gone promptly.
        return Clock::time_point::max();
      case Phase::kKilled:
        break;
    }
    return Clock::time_point::max();
  }

  void kill_and_reap() {
    if (!reaped_) {
      signal_group(SIGKILL);
      reap(true);
    }
  }

  // Only while the leader's pid, and so the group's id, cannot belong to another process: until
  // we reap it; for a relay, until it may have died (in a host that reaps children, someone else
  // may reap it the moment it does).
  void signal_group(int sig) {
    if (!reaped_ && leader_held_) ::kill(-pid_, sig);
  }

  // Reaps the child once it has exited (at once, or waiting for it with `block`). Before the
  // reap, while the exited child still reserves its pid and so its process group id, a stopped
  // run sends SIGKILL to the group (descendants that ignored SIGTERM go down with it), and the
  // supervisor is told to forget the group.
  void reap(bool block) {
    if (reaped_) return;
    if (relay_) {
      reap_relay(block);
      return;
    }
    siginfo_t info{};
    for (;;) {
      int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                        WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
      if (rc == 0) break;
      if (errno == EINTR) continue;
      // ECHILD: someone else reaped it (a thread of the host waiting for any child, which the
      // library cannot see). The exit status is lost: an I/O failure rather than a guess.
      note(errno_code(errno));
      supervised_.release();
      reaped_ = true;
      return;
    }
    if (info.si_pid == 0) return;  // still running
    if (timed_out_ || cancelled_) signal_group(SIGKILL);
    supervised_.release();
    collect_status();
  }

  // A relayed run: the program has exited once the relay's report is in (the relay then holds
  // on, and with it the group's id, until we close our end), or the relay is gone (its end of the
  // socket closes with it). With `block`, the relay was just sent SIGKILL with its group.
  void reap_relay(bool block) {
    read_report();
    if (!report_done_ && !block) return;           // the program still runs
    if (!report_complete()) leader_held_ = false;  // the relay died: reaped by anyone by now
    if (timed_out_ || cancelled_) signal_group(SIGKILL);
    supervised_.release();
    leader_held_ = false;
    relay_status_.reset();  // the relay reads end of file and exits
    collect_status();
  }

  // Waits for the exited (or exiting) child and takes its wait status. ECHILD: the host reaped
  // it (SIGCHLD ignored, or a handler); with a relay its report stands for the status.
  void collect_status() {
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) {
        status_ = status;
        status_known_ = true;
        break;
      }
      if (errno == EINTR) continue;
      if (!relay_) note(errno_code(errno));
      break;
    }
    reaped_ = true;
  }

  // Takes what the relay has written so far, without waiting. Done at a line (the status) or
  // at end of file (the relay is gone).
  void read_report() {
    while (!report_done_) {
      char buffer[32];
      const ssize_t n = ::read(relay_status_.get(), buffer, sizeof buffer);
      if (n > 0) {
        if (report_.size() < 64) report_.append(buffer, static_cast<std::size_t>(n));
        report_done_ = report_.find('\n') != std::string::npos;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      report_done_ = true;  // end of file, or an error: nothing more will come
    }
  }

  bool report_complete() const { return report_.find('\n') != std::string::npos; }

  void drain(Stream& s) {
    if (!s.fd.valid()) return;
    // On the heap, once per run: the calling thread's stack may be small.
    if (!drain_buffer_) drain_buffer_.reset(new char[kDrainChunk]);
    for (;;) {
      ssize_t n = ::read(s.fd.get(), drain_buffer_.get(), kDrainChunk);
      if (n > 0) {
        s.data.append(drain_buffer_.get(), static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) note(errno_code(errno));
      s.fd.reset();  // end of file, or an error after which the stream is useless
      return;
    }
  }

  void feed() {
    while (written_ < input_->size()) {
      ssize_t n = ::send(in_.get(), input_->data() + written_, input_->size() - written_,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      break;  // the child stopped reading (EPIPE) or another failure: the rest is not wanted
    }
    in_.reset();  // all written, or writing is over: the child sees end of input
  }

  pid_t pid_;
  Fd pidfd_;
  posix::SupervisedRun& supervised_;
  const int cancel_event_ = posix::cancel_descriptor();
  bool watch_cancel_event_ = cancel_event_ >= 0;
  Fd in_;
  const std::optional<std::string>& input_;
  std::size_t written_ = 0;
  std::array<Stream, 2> streams_;
  static constexpr std::size_t kDrainChunk = 64 * 1024;
  std::unique_ptr<char[]> drain_buffer_;
  Phase phase_ = Phase::kRunning;
  bool timed_out_ = false;
  bool cancelled_ = false;
  bool reaped_ = false;
  int status_ = 0;
  bool status_known_ = false;
  Fd relay_status_;
  bool relay_ = false;
  bool leader_held_ = true;
  std::string report_;
  bool report_done_ = false;
  std::error_code io_error_;
};

}  // namespace

bool program_not_found(std::error_code error) noexcept {
  return error == std::errc::no_such_file_or_directory;
}

Result<ProcessOutput, ProcessFailure> run_process(const ProcessSpec& request) {
  auto spawn_failure = [](std::error_code ec) {
    return unexpected(ProcessFailure{ProcessFailure::Kind::kSpawnFailed, ec});
  };
  keep_standard_descriptors_open();
  // The event exists before the mark is taken, so a cancellation that comes later wakes the run;
  // the watch is held before it too, so that a resume waits for this run to stop.
  (void)posix::cancel_descriptor();
  const CancelWatch watch(!request.outlives_cancellation);
  std::optional<CancelMark> mark;
  if (!request.outlives_cancellation) {
    mark = cancel_mark();
    if (cancelled_since(*mark)) {
      return unexpected(ProcessFailure{ProcessFailure::Kind::kCancelled, {}});
    }
  }

  FdPair in, out, err;
  if (request.input) {
    auto channel = make_input_channel();
    if (!channel) return spawn_failure(channel.error());
    in = std::move(*channel);
  }
  if (request.out == Capture::kPipe) {
    auto pipe = make_output_pipe();
    if (!pipe) return spawn_failure(pipe.error());
    out = std::move(*pipe);
  }
  if (request.err == Capture::kPipe) {
    auto pipe = make_output_pipe();
    if (!pipe) return spawn_failure(pipe.error());
    err = std::move(*pipe);
  }

  FileActions actions;
  if (in.child.valid()) {
    actions.dup_to(in.child.get(), STDIN_FILENO);
  } else {
    actions.open_null(STDIN_FILENO, O_RDONLY);
  }
  if (out.child.valid()) {
    actions.dup_to(out.child.get(), STDOUT_FILENO);
  } else {
    actions.open_null(STDOUT_FILENO, O_WRONLY);
  }
  if (err.child.valid()) {
    actions.dup_to(err.child.get(), STDERR_FILENO);
  } else {
    actions.open_null(STDERR_FILENO, O_WRONLY);
  }
  // Where the host may reap our child, the child is the relay, which reports the program's exit
  // status on a pipe of its own.
  FdPair relay_status;
  std::vector<std::string> argv_strings;
  argv_strings.reserve(request.args.size() + 5);
  if (children_may_be_reaped_elsewhere()) {
    const char* path = ::getenv("PATH");
    for (const auto& [name, value] : request.env_overrides) {
      if (name == "PATH") path = value.c_str();
    }
    auto program = find_on_path(request.program, path);
    if (!program) return spawn_failure(errno_code(ENOENT));
    auto channel = make_relay_channel();
    if (!channel) return spawn_failure(channel.error());
    relay_status = std::move(*channel);
    actions.dup_to(relay_status.child.get(), kRelayStatusFd);
    actions.close_from(kRelayStatusFd + 1);
    argv_strings = {"/bin/sh", "-c", kRelayScript, "sh", *program};
  } else {
    actions.close_from(3);
    argv_strings.push_back(request.program);
  }
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return spawn_failure(errno_code(ENOMEM));
  argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
  for (const auto& arg : argv_strings) {
    // An embedded NUL would silently cut the argument short.
    if (arg.find('\0') != std::string::npos) return spawn_failure(errno_code(EINVAL));
  }
  auto argv = pointers_to(argv_strings);
  // Announced before the child exists, so that no moment of its life is unsupervised.
  posix::SupervisedRun supervised;
  std::vector<std::string> env_strings = build_environment(request, supervised.environment_entry());
  auto envp = pointers_to(env_strings);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv_strings.front().c_str(), actions.get(), attributes.get(),
                          argv.data(), envp.data());
  if (rc != 0) return spawn_failure(errno_code(rc));

  // The child holds its own copies now; keeping ours open would hide its end of file.
  in.child.reset();
  out.child.reset();
  err.child.reset();
  relay_status.child.reset();

  Child child(pid, supervised, std::move(out.parent), std::move(err.parent), std::move(in.parent),
              request.input, std::move(relay_status.parent));
  std::error_code io_error = child.run(request.limit, mark);
  if (child.cancelled()) return unexpected(ProcessFailure{ProcessFailure::Kind::kCancelled, {}});
  if (io_error) return unexpected(ProcessFailure{ProcessFailure::Kind::kIo, io_error});

  ProcessOutput result;
  result.exit_code = child.exit_code();
  result.timed_out = child.timed_out();
  result.out = child.take(0);
  result.err = child.take(1);
  return result;
}

}  // namespace orv::platform
