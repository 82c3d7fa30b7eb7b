// Cancellation of the process's runs, and the host's side of its supervisor.
//
// Why it is built this way:
// - One supervisor per process, started on the first run and shared by all, costs a fork once;
//   each run then costs two small socket messages (watch, release), not a process.
// - The supervisor learns that the host is gone from end of file on its socket, which the
//   kernel delivers however the host ends. So the host's end must stay in the host alone: it
//   is close-on-exec (children started with exec never hold it), and a fork handler closes it
//   in a forked child (which would otherwise keep the supervisor blind to the host's death for
//   as long as it lives). A forked child that runs git later starts a supervisor of its own.
// - The host's end keeps one descriptor number for the life of the process (a replacement is
//   put in its place with dup3), so that runs can poll it without holding a lock.
// - A host may close descriptors it did not open (a daemon closing everything), and the number
//   may then name a file of its own: before writing to the channel or the cancellation event, we
//   check that the descriptor is still the one we made (its device and inode), and otherwise
//   forget the number without closing it.
// - A run is announced before its child is started, and its process group is told right after:
//   a host killed in between is still covered (the supervisor finds the child by the run id in
//   its environment). A run is released after its child has exited and before it is reaped:
//   while a watched group is registered, its id cannot belong to another process (see
//   supervisor_posix.cpp).
// - A host that would adopt the supervisor as its child (the first process of a PID namespace, a
//   child subreaper) may wait for all of its children before it ends, and so for the
//   supervisor, which waits for the host's end. There the supervisor leaves when no run has been
//   in flight for a while (kAdoptedIdleLimit); each run is announced with a record it answers,
//   so that no run starts beside a supervisor that is leaving; and the host reaps it through
//   the pidfd it sent with its hello, which cannot reach another process given its number.
// - Waits for the supervisor (its hello, its answers) happen under the lock that this process's
//   fork handlers take, so each is bounded (kHelloLimit), and supervisors that never answer are
//   not started again and again.
#include "platform/run_watch_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/process.hpp"
#include "platform/process_testing.hpp"
#include "platform/supervisor_posix.hpp"

namespace orv::platform {
namespace {

// The cancellation event: its number and the identity of the file it names. Published whole,
// through one pointer, so that a signal handler never reads the number of one event with the
// device and inode of the next (the host may close our event, and it is then made again,
// often under the same number). A record is never changed or freed once published: a handler
// may be reading it at any moment. One is made per event, so a host leaks 24 bytes each time it
// closes our event.
struct EventIdentity {
  int fd;
  std::uint64_t device;
  std::uint64_t inode;
};

// Read by signal handlers, so lock-free atomics only.
std::atomic<const EventIdentity*> cancel_event{nullptr};
static_assert(std::atomic<const EventIdentity*>::is_always_lock_free);

// Whether `fd` is still the file with this device and inode. fstat is async-signal-safe.
bool same_file(int fd, std::uint64_t device, std::uint64_t inode) {
  struct stat status;
  return ::fstat(fd, &status) == 0 && static_cast<std::uint64_t>(status.st_dev) == device &&
         static_cast<std::uint64_t>(status.st_ino) == inode;
}

bool still_ours(const EventIdentity* event) {
  return event != nullptr && same_file(event->fd, event->device, event->inode);
}

std::pair<std::uint64_t, std::uint64_t> identity_of(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return {0, 0};
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// Set by tests only (delay_after_spawn_for_testing, supervisors_never_answer_for_testing).
std::atomic<std::chrono::milliseconds::rep> delay_after_spawn{0};
std::atomic<bool> supervisors_never_answer{false};

}  // namespace

void cancel_all_runs() noexcept {
  const int saved_errno = errno;  // a signal handler must leave errno as it found it
  count_cancellation();
  // Stored after the count is taken, loaded after the event is published (see cancel_descriptor):
  // a run either sees the flag before it starts a child, or is woken by this write.
  const EventIdentity* const event = cancel_event.load();
  if (still_ours(event)) {
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) is as readable as any other non-zero one.
    (void)!::write(event->fd, &one, sizeof one);
  }
  errno = saved_errno;
}

void clear_cancel_wake() noexcept {
  if (const EventIdentity* event = cancel_event.load(); still_ours(event)) {
    std::uint64_t count = 0;
    (void)!::read(event->fd, &count, sizeof count);  // zero again; EAGAIN when it already was
  }
}

namespace posix {
namespace {

using Clock = std::chrono::steady_clock;

// A supervisor that dies this soon after its start counts as one that cannot live here, and so
// does one that never says hello.
constexpr auto kShortLife = std::chrono::seconds(1);
constexpr int kShortLivesBeforeGivingUp = 3;

// How long a new supervisor gets to say hello. Its start costs milliseconds (two forks and a few
// system calls); the bound is for one that is stopped or hangs, since the start holds the lock
// that every run's start and this process's fork handlers wait for.
constexpr auto kHelloLimit = std::chrono::seconds(2);

// Whether this process adopts the orphans of its descendants, and so would adopt the supervisor
// once the middle process that starts it has exited: the first process of a PID namespace (a
// container's runtime started without an init), or a child subreaper (service managers, some
// runtimes). Such a host often waits for all of its children before it ends, and would wait for
// the supervisor, which waits for the host's end: there the supervisor lives only while runs are
// in flight (Supervision::release).
bool adopts_orphans() {
  if (::getpid() == 1) return true;
  int subreaper = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0;
}

// Reaps, without waiting, the process behind `pidfd` if it has exited and is this process's
// child; never another process, whatever has become of its number. False while it still runs.
bool reaped_if_exited(int pidfd) {
  // P_PIDFD (Linux 5.4), which glibc declares as an enumerator, not a macro.
  constexpr auto kByPidfd = static_cast<idtype_t>(3);
  siginfo_t info{};
  for (;;) {
    if (::waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) {
      return info.si_pid != 0;
    }
    // ECHILD: reaped by the host (its handler, SIGCHLD ignored); EINVAL: a kernel without
    // P_PIDFD, where nothing can be reaped safely and it is left to the host.
    if (errno != EINTR) return true;
  }
}

// Creates a process without running the fork handlers (ours would wait for the lock we hold).
pid_t fork_without_handlers() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return ::_Fork();
#else
  return ::fork();  // our handlers see the lock held by this very thread and stand aside
#endif
}

struct Watched {
  std::uint64_t run;
  pid_t group;  // 0 until the child is started
  int pidfd;
};

// A fresh start for this process's run ids: ids of a parent and its forked child, or of a dead
// host and a new process given the same pid, must not meet. getrandom is a bare system call,
// usable in a fork handler.
std::uint64_t random_run_base() {
  std::uint64_t base = 0;
  if (::getrandom(&base, sizeof base, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof base)) {
    base = static_cast<std::uint64_t>(::getpid()) << 40 ^
           static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  }
  return base;
}

class Supervision {
 public:
  // Never destroyed: runs on other threads may still be in flight while static objects are
  // destroyed at exit.
  static Supervision& instance() {
    static Supervision* const supervision = new Supervision();
    return *supervision;
  }

  int cancel_descriptor() {
    if (const EventIdentity* event = cancel_event.load(); still_ours(event)) return event->fd;
    std::lock_guard lock(mutex_);
    install_fork_handlers_locked();
    const EventIdentity* event = cancel_event.load();
    if (still_ours(event)) return event->fd;
    // Closed by the host: forgotten, not closed (the number may be the host's now), and made
    // again.
    cancel_event.store(nullptr);
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    const auto [device, inode] = identity_of(fd);
    const auto* made = new (std::nothrow) EventIdentity{fd, device, inode};
    if (made == nullptr) {
      ::close(fd);
      return -1;
    }
    cancel_event.store(made);
    return fd;
  }

  // Gives the new run its id.
  std::uint64_t announce() {
    std::lock_guard lock(mutex_);
    install_fork_handlers_locked();
    if (!run_base_) run_base_ = random_run_base();
    const std::uint64_t run = *run_base_ + ++runs_started_;
    in_flight_.push_back({run, 0, -1});
    if (channel_.load() < 0) {
      // The new supervisor is told about every run in flight, this one included.
      start_locked();
    } else if (leaves_when_idle_) {
      // One that may be leaving must say it took the run; if it did not, another is started
      // (and told about every run in flight) before the run's child exists. Leaving is no death:
      // nothing is counted against it (a send refused is how a supervisor that left shows).
      switch (announce_and_hear_locked(run)) {
        case Answer::kTaken:
          break;
        case Answer::kLeft:
          close_channel_locked();
          start_locked();
          break;
        case Answer::kNone:
          ++failed_starts_;
          close_channel_locked();
          start_locked();
          break;
        case Answer::kDied:
          replace_locked();
          break;
      }
    } else if (!send_locked(in_flight_.back())) {
      replace_locked();
    }
    return run;
  }

  void watch(std::uint64_t run, pid_t group, int pidfd) {
    std::lock_guard lock(mutex_);
    for (Watched& w : in_flight_) {
      if (w.run != run) continue;
      w.group = group;
      w.pidfd = pidfd;
      if (channel_.load() >= 0 && !send_locked(w)) replace_locked();
      return;
    }
  }

  void release(std::uint64_t run) {
    std::lock_guard lock(mutex_);
    std::erase_if(in_flight_, [run](const Watched& w) { return w.run == run; });
    if (channel_.load() >= 0 && !send_locked({SupervisorRecord::kRelease, 0, run}, -1)) {
      replace_locked();
    }
  }

  int channel() const { return channel_.load(std::memory_order_relaxed); }

  void lost() {
    std::lock_guard lock(mutex_);
    const int channel = channel_.load();
    if (channel < 0) return;
    if (!same_file(channel, channel_identity_.first, channel_identity_.second)) {
      channel_.store(-1);  // not ours any more: forgotten, not closed
      replace_locked();
      return;
    }
    pollfd ready{channel, POLLIN, 0};
    // Another thread may have replaced it already; the new one has nothing to say.
    if (::poll(&ready, 1, 0) <= 0) return;
    replace_locked();
  }

  pid_t supervisor_pid() {
    std::lock_guard lock(mutex_);
    return channel_.load() >= 0 ? supervisor_ : -1;
  }

 private:
  Supervision() = default;

  void install_fork_handlers_locked() {
    if (fork_handlers_installed_) return;
    fork_handlers_installed_ =
        ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
  }

  // Held across fork(), so that the child finds the state whole.
  static void before_fork() {
    if (starting_here) return;
    instance().mutex_.lock();
  }
  static void after_fork_in_parent() {
    if (starting_here) return;
    instance().mutex_.unlock();
  }
  // The child is not the host its parent's supervisor watches: its copies of the channel (and
  // of the cancellation event, shared with the parent) are closed, and it starts afresh.
  // Nothing here allocates or frees memory.
  static void after_fork_in_child() {
    if (starting_here) return;
    Supervision& s = instance();
    if (const int channel = s.channel_.exchange(-1); channel >= 0) ::close(channel);
    // The parent's supervisors are not the child's to reap.
    if (s.supervisor_pidfd_ >= 0) ::close(s.supervisor_pidfd_);
    s.supervisor_pidfd_ = -1;
    for (const int retired : s.retired_)
      ::close(retired);
    s.retired_.clear();  // keeps its storage, as in_flight_ below
    s.leaves_when_idle_ = false;
    s.failed_starts_ = 0;
    // The record is left as it is: freeing it would call into the allocator.
    if (const EventIdentity* event = cancel_event.exchange(nullptr)) ::close(event->fd);
    forget_watches_after_fork();
    s.in_flight_.clear();  // keeps its storage: no call into the allocator
    s.supervisor_ = -1;
    s.short_lives_ = 0;
    s.run_base_ = random_run_base();
    s.mutex_.unlock();
  }

  // A run's state as the supervisor needs it: announced, or watched with its group.
  bool send_locked(const Watched& w) {
    if (w.group == 0) return send_locked({SupervisorRecord::kAnnounce, 0, w.run}, -1);
    return send_locked({SupervisorRecord::kWatch, static_cast<std::int32_t>(w.group), w.run},
                       w.pidfd);
  }

  bool send_locked(SupervisorRecord record, int pidfd) {
    const int channel = channel_.load();
    if (channel < 0) return false;
    if (!same_file(channel, channel_identity_.first, channel_identity_.second)) {
      // The host closed our descriptor and the number names something of its own now.
      channel_.store(-1);
      return false;
    }
    RecordMessage sent(&record, sizeof record, pidfd);
    for (;;) {
      // MSG_NOSIGNAL: a dead supervisor is EPIPE here, never a SIGPIPE for the host.
      if (::sendmsg(channel, &sent.message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record)) {
        return true;
      }
      if (errno != EINTR) return false;
    }
  }

  enum class Answer {
    kTaken,  // the run is watched
    kLeft,   // the supervisor is leaving or has left (idle), and did not take it
    kNone,   // no answer within kHelloLimit
    kDied,   // the socket closed without an answer
  };

  // Announces `run` to a supervisor with an idle limit and waits up to kHelloLimit for its
  // answer.
  Answer announce_and_hear_locked(std::uint64_t run) {
    if (!send_locked({SupervisorRecord::kAnnounceAndReply, 0, run}, -1)) return Answer::kLeft;
    const int channel = channel_.load();
    const auto deadline = Clock::now() + kHelloLimit;
    for (;;) {
      pollfd ready{channel, POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return Answer::kNone;
      break;
    }
    SupervisorReply reply{};
    ssize_t got = 0;
    do {
      got = ::recv(channel, &reply, sizeof reply, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof reply)) return Answer::kDied;
    return reply.op == SupervisorReply::kTaken ? Answer::kTaken : Answer::kLeft;
  }

  // The supervisor is gone: start another one when runs are in flight.
  void replace_locked() {
    const bool short_life = Clock::now() - started_at_ < kShortLife;
    short_lives_ = short_life ? short_lives_ + 1 : 0;
    if (in_flight_.empty() || short_lives_ >= kShortLivesBeforeGivingUp) {
      close_channel_locked();
      return;
    }
    start_locked();
  }

  void close_channel_locked() {
    // Runs read the number afresh at every wake-up; one still polling the old number sees -1
    // at its next.
    if (const int channel = channel_.exchange(-1); channel >= 0) ::close(channel);
    supervisor_ = -1;
    leaves_when_idle_ = false;
    // A supervisor this process adopted is reaped once it has exited (at once on end of file;
    // the next start looks again for one that had not yet).
    if (supervisor_pidfd_ >= 0) {
      retired_.push_back(std::exchange(supervisor_pidfd_, -1));
      reap_retired_locked();
    }
  }

  void reap_retired_locked() {
    std::erase_if(retired_, [](int pidfd) {
      if (!reaped_if_exited(pidfd)) return false;
      ::close(pidfd);
      return true;
    });
  }

  // Waits up to kHelloLimit for the new supervisor's hello on `channel`; takes the pidfd that
  // comes with it into `pidfd`. Nothing when it closed the socket or the time ran out.
  static std::optional<SupervisorHello> await_hello(int channel, int& pidfd) {
    const auto deadline = Clock::now() + kHelloLimit;
    for (;;) {
      pollfd ready{channel, POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return std::nullopt;
      break;
    }
    SupervisorHello hello{};
    iovec data{&hello, sizeof hello};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = 0;
    do {
      got = ::recvmsg(channel, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (const cmsghdr* header = CMSG_FIRSTHDR(&message);
        got > 0 && header != nullptr && header->cmsg_level == SOL_SOCKET &&
        header->cmsg_type == SCM_RIGHTS && header->cmsg_len == CMSG_LEN(sizeof(int))) {
      std::memcpy(&pidfd, CMSG_DATA(header), sizeof pidfd);
    }
    if (got != static_cast<ssize_t>(sizeof hello)) return std::nullopt;
    return hello;
  }

  // Starts a supervisor, puts our end of its socket at the channel's number, and tells it every
  // group in flight. On failure the process has no supervisor (channel -1) until the next run.
  void start_locked() {
    reap_retired_locked();
    if (short_lives_ >= kShortLivesBeforeGivingUp || failed_starts_ >= kShortLivesBeforeGivingUp) {
      return;
    }
    const bool adopted = adopts_orphans();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
      close_channel_locked();
      return;
    }
    starting_here = true;
    const pid_t middle = fork_without_handlers();
    if (middle == 0) {
      // A copy of the host with one thread, which may only make async-signal-safe calls. It
      // leaves the host's session (and so its terminal, whose Ctrl-C goes to the host's process
      // group) and starts the supervisor as its own child, then exits: the supervisor is then
      // nobody's child but init's (or a subreaper's), so a host that waits for all of its
      // children never waits for it. Where that subreaper (or init) is the host itself, the
      // supervisor leaves once no run has been in flight for kAdoptedIdleLimit.
      if (::setsid() < 0) ::_exit(1);
      const pid_t supervisor = fork_without_handlers();
      if (supervisor != 0) ::_exit(supervisor < 0 ? 1 : 0);
      if (supervisors_never_answer.load()) ::kill(::getpid(), SIGSTOP);
      run_supervisor(ends[1], adopted);
    }
    starting_here = false;
    ::close(ends[1]);
    if (middle < 0) {
      ::close(ends[0]);
      close_channel_locked();
      return;
    }
    int middle_status = 0;
    bool middle_reaped = false;
    for (;;) {
      if (::waitpid(middle, &middle_status, 0) == middle) {
        middle_reaped = true;
        break;
      }
      // ECHILD: the host reaps its children itself (SIGCHLD ignored, or a handler); fine.
      if (errno != EINTR) break;
    }
    // A middle process that could not fork means a system short of processes for the moment:
    // the next run tries again. One that forked and got no hello back within the limit means a
    // supervisor that died at its start or hangs: counted, like one that dies young.
    const bool forked =
        !middle_reaped || (WIFEXITED(middle_status) && WEXITSTATUS(middle_status) == 0);
    int pidfd = -1;
    const std::optional<SupervisorHello> hello =
        forked ? await_hello(ends[0], pidfd) : std::nullopt;
    if (forked && !hello) ++failed_starts_;
    if (hello) failed_starts_ = 0;
    const int current = channel_.load();
    if (!hello || (current >= 0 && ::dup3(ends[0], current, O_CLOEXEC) < 0)) {
      ::close(ends[0]);  // a supervisor that is still there sees end of file and exits
      if (pidfd >= 0) {
        if (adopted) {
          retired_.push_back(pidfd);
        } else {
          ::close(pidfd);
        }
      }
      close_channel_locked();
      return;
    }
    if (current >= 0) {
      ::close(ends[0]);
    } else {
      channel_.store(ends[0]);
    }
    channel_identity_ = identity_of(channel_.load());
    supervisor_ = hello->pid;
    started_at_ = Clock::now();
    // Only an adopted supervisor is this process's child to reap.
    if (adopted) {
      supervisor_pidfd_ = pidfd;
    } else if (pidfd >= 0) {
      ::close(pidfd);
    }
    leaves_when_idle_ = adopted;
    for (const Watched& w : in_flight_) {
      if (!send_locked(w)) {
        close_channel_locked();
        return;
      }
    }
  }

  // True on the thread that is starting a supervisor, where a plain fork() (no _Fork) runs our
  // fork handlers with our own lock held.
  static thread_local bool starting_here;

  std::mutex mutex_;
  std::atomic<int> channel_{-1};
  std::pair<std::uint64_t, std::uint64_t> channel_identity_{0, 0};  // device, inode
  pid_t supervisor_ = -1;
  Clock::time_point started_at_{};
  int short_lives_ = 0;
  int failed_starts_ = 0;  // in a row: supervisors started that never answered in time
  // Where this process adopts its supervisor (adopts_orphans): its pidfd, whether it leaves when
  // idle (and so must answer each announcement), and those gone that are not reaped yet.
  int supervisor_pidfd_ = -1;
  bool leaves_when_idle_ = false;
  std::vector<int> retired_;
  bool fork_handlers_installed_ = false;
  std::optional<std::uint64_t> run_base_;
  std::uint64_t runs_started_ = 0;
  std::vector<Watched> in_flight_;
};

thread_local bool Supervision::starting_here = false;

}  // namespace

int cancel_descriptor() {
  return Supervision::instance().cancel_descriptor();
}

SupervisedRun::SupervisedRun() : id_(Supervision::instance().announce()) {
  static constexpr char kDigits[] = "0123456789abcdef";
  entry_ = std::string(kRunIdVariable) + "=";
  for (int shift = 60; shift >= 0; shift -= 4)
    entry_ += kDigits[(id_ >> shift) & 0xf];
}

void SupervisedRun::started(pid_t leader, int pidfd) {
  if (const auto delay = delay_after_spawn.load(); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  Supervision::instance().watch(id_, leader, pidfd);
}

void SupervisedRun::release() {
  if (!active_) return;
  active_ = false;
  Supervision::instance().release(id_);
}

int supervisor_channel() {
  return Supervision::instance().channel();
}

void supervisor_lost() {
  Supervision::instance().lost();
}

}  // namespace posix

int supervisor_pid_for_testing() {
  return posix::Supervision::instance().supervisor_pid();
}

void delay_after_spawn_for_testing(std::chrono::milliseconds delay) {
  delay_after_spawn.store(delay.count());
}

void supervisors_never_answer_for_testing() {
  supervisors_never_answer.store(true);
}
}  // namespace orv::platform
