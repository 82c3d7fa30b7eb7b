// The supervising process (see supervisor_posix.hpp).
//
// Why it is built this way:
// - It is a fork of the host that never execs: the library cannot count on any program of its
//   own being installed, and must not run /bin/sh. So from the fork on it makes only
//   async-signal-safe calls: the host may have had other threads, whose locks (the allocator's
//   among them) are frozen in whatever state they were in.
// - A fork shares the host's memory copy-on-write, and a long-lived fork would keep the host's
//   heap of that moment alive, making the host copy every page it writes afterwards. So the
//   supervisor unmaps the host's anonymous memory (heap, thread stacks, allocator arenas) as
//   soon as it has said hello, keeping only its own stack and thread block. From then on it
//   makes raw system calls only, through syscall(2), whose binding was resolved before: a libc
//   wrapper called for the first time could need the dynamic linker's tables, which lived on
//   the heap.
// - It ignores SIGINT, SIGTERM, SIGHUP and SIGQUIT and lives in a session of its own, so a
//   Ctrl-C, a hang-up or a kill of the host's process group leaves it standing to do its job.
//   It holds no descriptor of the host but its socket, and no working directory of the host's.
// - Process group ids are numbers, which the kernel reuses. A group id cannot be reused while
//   any process of the group lives, and the host releases a group before it reaps the group's
//   leader, so a registered group is the run's own while its leader runs; the supervisor
//   checks the leader through its pidfd before signalling. What remains is the time between
//   the last process of a group being reaped (by init, once the host is gone) and the
//   supervisor's next signal to the group (at most the grace): the kernel would have to hand
//   the same number to a new process that makes itself a group leader within it, which the
//   cyclic allocation of process ids makes practically impossible.
// - A run whose host died after announcing it but before telling its group (a moment that can
//   last milliseconds when the host's thread is not scheduled) is found by its id in the
//   environment of every process it started (/proc/<pid>/environ); those are signalled one by
//   one, and are the run's own by that id.
#include "platform/supervisor_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orv::platform::posix {
namespace {

// Groups one host can have in flight at once; more are not watched (a host would run out of
// descriptors long before).
constexpr int kMaxGroups = 4096;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kReleaseHostMemory = false;  // the sanitizers' shadow memory is anonymous too
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kReleaseHostMemory = false;
#else
constexpr bool kReleaseHostMemory = true;
#endif
#else
constexpr bool kReleaseHostMemory = true;
#endif

// ---- Raw system calls: the only calls made once the host's memory is released -------------

long sys_close(int fd) {
  return ::syscall(SYS_close, fd);
}
long sys_kill(pid_t pid, int signal) {
  return ::syscall(SYS_kill, pid, signal);
}

// Whether the process behind the pidfd has exited (it need not have been reaped).
bool has_exited(int pidfd) {
  pollfd ready;
  ready.fd = pidfd;
  ready.events = POLLIN;
  ready.revents = 0;
  timespec now_only;
  now_only.tv_sec = 0;
  now_only.tv_nsec = 0;
  return ::syscall(SYS_ppoll, &ready, 1, &now_only, nullptr, 0) == 1;
}

std::int64_t monotonic_ns() {
  timespec now;
  now.tv_sec = 0;
  now.tv_nsec = 0;
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void sleep_ns(std::int64_t ns) {
  timespec pause;
  pause.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  pause.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ::syscall(SYS_nanosleep, &pause, nullptr);
}

// ---- Setting up, while the host's memory is still there -------------------------------------

void reset_signals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    const bool ignored =
        signal == SIGINT || signal == SIGTERM || signal == SIGHUP || signal == SIGQUIT;
    action.sa_handler = ignored ? SIG_IGN : SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    // The host's handlers are host code, which must not run here. The C library refuses its
    // own internal signals; those never come.
    ::sigaction(signal, &action, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Standard streams on the null device, the channel on descriptor 3, nothing else open.
// Returns the channel, or -1.
int settle_descriptors(int channel) {
  if (channel < 3) {
    channel = ::fcntl(channel, F_DUPFD, 3);
    if (channel < 0) return -1;
  }
  const int null_device = ::open("/dev/null", O_RDWR);
  for (int stream = 0; stream < 3; ++stream) {
    if (null_device < 0) {
      ::close(stream);  // rather nothing than the host's terminal
    } else if (null_device != stream) {
      ::dup2(null_device, stream);
    }
  }
  if (channel != 3) {
    if (::dup2(channel, 3) < 0) return -1;
    channel = 3;
  }
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) == 0) return channel;
#endif
  rlimit limit;
  const int highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (1U << 20)
                          ? static_cast<int>(limit.rlim_cur)
                          : 1 << 20;
  for (int fd = 4; fd < highest; ++fd)
    ::close(fd);
  return channel;
}

// Calls what may be called for the first time after the release, so that lazy binding has
// resolved it while the dynamic linker's tables are still mapped: syscall(2) itself, and
// memset and memcpy, which the compiler may call on its own for a copy or a zeroing.
void bind_late_calls() {
  char scratch[64];
  volatile std::size_t size = sizeof scratch;
  std::memset(scratch, 1, size);
  char copy[64];
  std::memcpy(copy, scratch, size);
  ::syscall(SYS_getpid);
}

// ---- Letting go of the host's memory ----------------------------------------------------------

struct Range {
  std::uintptr_t start;
  std::uintptr_t end;
};

bool contains(const Range& range, std::uintptr_t address) {
  return address >= range.start && address < range.end;
}

// One line of /proc/self/maps: "start-end perms offset dev inode [path]". True for private
// writable memory backed by no file: the heap, anonymous mappings, thread stacks. The main
// thread's stack ("[stack]") and file data are left alone.
bool anonymous_private(const char* line, std::size_t size, Range& range) {
  std::size_t at = 0;
  auto hex = [&](std::uintptr_t& value) {
    value = 0;
    bool any = false;
    for (; at < size; ++at, any = true) {
      const char c = line[at];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) break;
      value = value * 16 + static_cast<std::uintptr_t>(digit);
    }
    return any;
  };
  auto skip_field = [&] {
    while (at < size && line[at] != ' ')
      ++at;
    while (at < size && line[at] == ' ')
      ++at;
  };
  if (!hex(range.start) || at >= size || line[at++] != '-' || !hex(range.end)) return false;
  if (at + 5 > size || line[at] != ' ') return false;
  const char* perms = line + at + 1;
  if (perms[0] != 'r' || perms[1] != 'w' || perms[2] != '-' || perms[3] != 'p') return false;
  at += 1;
  skip_field();  // perms
  skip_field();  // offset
  skip_field();  // device
  bool inode_zero = at < size && line[at] == '0' && (at + 1 == size || line[at + 1] == ' ');
  if (!inode_zero) return false;
  skip_field();  // inode
  const std::size_t path = size - at;
  if (path == 0) return true;
  constexpr char kHeap[] = "[heap]";
  if (path != sizeof kHeap - 1) return false;
  for (std::size_t i = 0; i < path; ++i) {
    if (line[at + i] != kHeap[i]) return false;
  }
  return true;
}

// Unmaps the host's anonymous private memory, except the mappings holding this thread's stack,
// its thread block and its errno. Reads /proc/self/maps in passes of a bounded number of
// mappings, since unmapping changes it.
void release_host_memory() {
  if (!kReleaseHostMemory) return;
  int probe = 0;
  const std::uintptr_t keep[] = {
      reinterpret_cast<std::uintptr_t>(&probe),
      reinterpret_cast<std::uintptr_t>(::pthread_self()),
      reinterpret_cast<std::uintptr_t>(&errno),
  };
  constexpr int kBatch = 64;
  for (int pass = 0; pass < 1000; ++pass) {
    Range found[kBatch];
    int count = 0;
    const long maps = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return;
    char buffer[4096];
    char line[512];
    std::size_t line_size = 0;
    bool line_too_long = false;
    bool more = true;
    while (more && count < kBatch) {
      const long got = ::syscall(SYS_read, maps, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) more = false;
      for (long i = 0; i < (got > 0 ? got : 0) && count < kBatch; ++i) {
        if (buffer[i] != '\n') {
          if (line_size < sizeof line) {
            line[line_size++] = buffer[i];
          } else {
            line_too_long = true;  // a long path: never anonymous
          }
          continue;
        }
        Range range;
        if (!line_too_long && anonymous_private(line, line_size, range)) {
          bool kept = false;
          for (std::uintptr_t address : keep)
            kept = kept || contains(range, address);
          if (!kept) found[count++] = range;
        }
        line_size = 0;
        line_too_long = false;
      }
    }
    sys_close(static_cast<int>(maps));
    for (int i = 0; i < count; ++i) {
      ::syscall(SYS_munmap, found[i].start, found[i].end - found[i].start);
    }
    if (count < kBatch) return;
  }
}

// ---- Finding a run's processes by the id in their environment ---------------------------------

// "ORV_RUN_ID=" and 16 hex digits: the whole entry, as run_watch_posix.cpp writes it.
constexpr std::size_t kRunIdNameSize = sizeof kRunIdVariable - 1;
constexpr std::size_t kRunIdEntrySize = kRunIdNameSize + 1 + 16;

// The run id an environment entry carries, or 0.
std::uint64_t run_id_of(const char* entry, std::size_t size) {
  if (size != kRunIdEntrySize) return 0;
  for (std::size_t i = 0; i < kRunIdNameSize; ++i) {
    if (entry[i] != kRunIdVariable[i]) return 0;
  }
  if (entry[kRunIdNameSize] != '=') return 0;
  std::uint64_t id = 0;
  for (std::size_t i = kRunIdNameSize + 1; i < size; ++i) {
    const char c = entry[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return 0;
    id = id << 4 | static_cast<std::uint64_t>(digit);
  }
  return id;
}

// The run id in the environment of process `pid` (/proc/<pid>/environ, read in pieces), or 0.
std::uint64_t run_id_of_process(const char* pid) {
  char path[64] = "/proc/";
  std::size_t at = 6;
  for (const char* c = pid; *c != '\0' && at < sizeof path - 10; ++c)
    path[at++] = *c;
  for (const char* c = "/environ"; *c != '\0'; ++c)
    path[at++] = *c;
  path[at] = '\0';
  const long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[4096];
  char entry[kRunIdEntrySize + 1];
  std::size_t entry_size = 0;
  std::uint64_t found = 0;
  while (found == 0) {
    const long got = ::syscall(SYS_read, fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long i = 0; i < got && found == 0; ++i) {
      if (buffer[i] == '\0') {
        found = run_id_of(entry, entry_size);
        entry_size = 0;
      } else if (entry_size <= kRunIdEntrySize) {
        entry[entry_size++] = buffer[i];  // one byte too many marks an entry too long to match
      }
    }
  }
  sys_close(static_cast<int>(fd));
  return found;
}

struct Watched {
  std::uint64_t run;
  std::int32_t group;  // 0 while only announced
  std::int32_t pidfd;  // the leader's, or -1
  bool done;           // stopped, or found finished
};

bool unwatched_left(const Watched* table, int count) {
  for (int i = 0; i < count; ++i) {
    if (table[i].group == 0 && !table[i].done) return true;
  }
  return false;
}

// Sends `signal` to every process whose environment holds the id of a run that was announced
// and never watched. Returns how many there were.
int signal_unwatched(const Watched* table, int count, int signal) {
  if (!unwatched_left(table, count)) return 0;
  const long proc = ::syscall(SYS_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  const long self = ::syscall(SYS_getpid);
  int signalled = 0;
  alignas(8) char entries[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
      const auto* record = reinterpret_cast<const unsigned char*>(entries + at);
      const auto length = static_cast<long>(record[16] | record[17] << 8);
      if (length <= 0) break;
      const char* name = entries + at + 19;
      at += length;
      long pid = 0;
      bool numeric = *name != '\0';
      for (const char* c = name; *c != '\0' && numeric; ++c) {
        numeric = *c >= '0' && *c <= '9';
        pid = pid * 10 + (*c - '0');
      }
      if (!numeric || pid == self) continue;
      const std::uint64_t run = run_id_of_process(name);
      if (run == 0) continue;
      for (int i = 0; i < count; ++i) {
        if (table[i].group == 0 && !table[i].done && table[i].run == run) {
          sys_kill(static_cast<pid_t>(pid), signal);
          ++signalled;
          break;
        }
      }
    }
  }
  sys_close(static_cast<int>(proc));
  return signalled;
}

// ---- Watching --------------------------------------------------------------------------------

void forget(Watched* table, int& count, int index) {
  if (table[index].pidfd >= 0) sys_close(table[index].pidfd);
  table[index] = table[--count];
}

// Applies one record; takes ownership of `pidfd`.
void apply(const SupervisorRecord& record, int pidfd, Watched* table, int& count) {
  int index = 0;
  while (index < count && table[index].run != record.run)
    ++index;
  if (index < count) forget(table, count, index);  // a later record replaces an earlier one
  const bool announce = record.op == SupervisorRecord::kAnnounce;
  // A group id of 0 or 1 would make kill() reach far more than one group.
  const bool watch = record.op == SupervisorRecord::kWatch && record.group > 1;
  if ((announce || watch) && count < kMaxGroups) {
    table[count].run = record.run;
    table[count].group = watch ? record.group : 0;
    table[count].pidfd = watch ? pidfd : -1;
    table[count].done = false;
    ++count;
    if (watch) return;
  }
  if (pidfd >= 0) sys_close(pidfd);
}

// The host is gone. Every watched group whose leader still runs gets SIGTERM, then SIGKILL as
// soon as its leader has exited (for what it started and left behind) or when the grace is over.
// The processes of runs that were announced and never watched get the same, found by their id.
void stop_all(Watched* table, int count) {
  for (int i = 0; i < count; ++i) {
    if (table[i].group == 0) continue;
    // A leader that exited by itself before the host went finished its run: like a run that
    // ends normally, what it left running is left alone.
    if (table[i].pidfd >= 0 && has_exited(table[i].pidfd)) {
      table[i].done = true;
      continue;
    }
    sys_kill(-table[i].group, SIGTERM);
  }
  // A child caught between its start and its exec still shows the host's environment, not the
  // run's id: until one is found, they are looked for again.
  bool found_unwatched = signal_unwatched(table, count, SIGTERM) > 0;
  const std::int64_t deadline = monotonic_ns() + std::chrono::nanoseconds(kTerminateGrace).count();
  for (;;) {
    const bool grace_over = monotonic_ns() >= deadline;
    bool pending = false;
    for (int i = 0; i < count; ++i) {
      if (table[i].done || table[i].group == 0) continue;
      if (grace_over || (table[i].pidfd >= 0 && has_exited(table[i].pidfd))) {
        sys_kill(-table[i].group, SIGKILL);
        table[i].done = true;
      } else {
        pending = true;
      }
    }
    if (grace_over) {
      // Rounds, since a process may have started another while it was being looked for.
      for (int round = 0; round < 3 && signal_unwatched(table, count, SIGKILL) > 0; ++round)
        sleep_ns(1'000'000);
      return;
    }
    if (!found_unwatched) found_unwatched = signal_unwatched(table, count, SIGTERM) > 0;
    // Unwatched runs are waited for until the grace is over: nothing tells when they are gone.
    if (!pending && !unwatched_left(table, count)) return;
    sleep_ns(1'000'000);
  }
}

// One record from the host, with the pidfd it carries (or -1); recvmsg's result.
long receive(int channel, SupervisorRecord& record, int& pidfd, int flags) {
  record.op = 0;
  record.group = 0;
  record.run = 0;
  iovec data;
  data.iov_base = &record;
  data.iov_len = sizeof record;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message;
  message.msg_name = nullptr;
  message.msg_namelen = 0;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  message.msg_flags = 0;
  pidfd = -1;
  const long got = ::syscall(SYS_recvmsg, channel, &message, flags | MSG_CMSG_CLOEXEC);
  if (got <= 0) return got;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
      header->cmsg_len == CMSG_LEN(sizeof(int))) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(CMSG_DATA(header));
    unsigned char* into = reinterpret_cast<unsigned char*>(&pidfd);
    for (std::size_t i = 0; i < sizeof pidfd; ++i)
      into[i] = bytes[i];
  }
  return got;
}

void reply(int channel, std::int32_t op) {
  SupervisorReply answer;
  answer.op = op;
  // MSG_NOSIGNAL: a host gone meanwhile is EPIPE, not a SIGPIPE that would end us before we
  // stopped its runs.
  (void)::syscall(SYS_sendto, channel, &answer, sizeof answer, MSG_NOSIGNAL, nullptr, 0);
}

// Leaves an adopted supervisor's post once nothing has been in flight for the idle limit. The
// host may be announcing a run at this very moment, so the socket is first shut for reading: a
// record the host sends from then on fails (EPIPE), and one already queued is answered
// "leaving". Either way the host starts another supervisor before it starts the run's child.
// Only announcements can be queued, since nothing is in flight: they name runs without a child
// yet, and nothing is left to stop.
[[noreturn]] void leave(int channel) {
  ::syscall(SYS_shutdown, channel, SHUT_RD);
  for (;;) {
    SupervisorRecord record;
    int pidfd = -1;
    const long got = receive(channel, record, pidfd, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (pidfd >= 0) sys_close(pidfd);
    if (got == static_cast<long>(sizeof record) &&
        record.op == SupervisorRecord::kAnnounceAndReply) {
      reply(channel, SupervisorReply::kLeaving);
    }
  }
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

}  // namespace

void run_supervisor(int channel, bool leaves_when_idle) {
  reset_signals();
  (void)!::chdir("/");
  channel = settle_descriptors(channel);
  if (channel < 0) ::_exit(1);
  ::prctl(PR_SET_NAME, "orv-supervisor", 0, 0, 0);
  bind_late_calls();

  SupervisorHello hello;
  hello.pid = static_cast<std::int32_t>(::syscall(SYS_getpid));
  // With the hello, a pidfd of its own: a host that adopts the supervisor (see run_watch_posix)
  // reaps it through that, which can never reach another process given the same number. Opened
  // by the supervisor itself, alive, so it is certain to be this process.
#ifdef SYS_pidfd_open
  const long self = ::syscall(SYS_pidfd_open, hello.pid, 0);
#else
  const long self = -1;
#endif
  RecordMessage hello_message(&hello, sizeof hello, static_cast<int>(self));
  if (::syscall(SYS_sendmsg, channel, &hello_message.message, MSG_NOSIGNAL) !=
      static_cast<long>(sizeof hello)) {
    ::syscall(SYS_exit_group, 1);
  }
  if (self >= 0) sys_close(static_cast<int>(self));
  release_host_memory();

  const long table_bytes = static_cast<long>(sizeof(Watched)) * kMaxGroups;
  void* memory = reinterpret_cast<void*>(::syscall(
      SYS_mmap, nullptr, table_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (memory == MAP_FAILED) ::syscall(SYS_exit_group, 1);
  auto* table = static_cast<Watched*>(memory);
  int count = 0;

  // In an adopted supervisor, the idle limit counts only once the host has sent a first record:
  // the host registers its runs right after the hello, but may not be scheduled at once.
  bool heard_from_host = false;
  for (;;) {
    if (leaves_when_idle && heard_from_host && count == 0) {
      pollfd ready;
      ready.fd = channel;
      ready.events = POLLIN;
      ready.revents = 0;
      constexpr std::int64_t kIdleNs = std::chrono::nanoseconds(kAdoptedIdleLimit).count();
      timespec limit;
      limit.tv_sec = static_cast<time_t>(kIdleNs / 1'000'000'000);
      limit.tv_nsec = static_cast<long>(kIdleNs % 1'000'000'000);
      const long polled = ::syscall(SYS_ppoll, &ready, 1, &limit, nullptr, 0);
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) leave(channel);
    }
    SupervisorRecord record;
    int pidfd = -1;
    const long got = receive(channel, record, pidfd, 0);
    if (got < 0 && errno == EINTR) continue;
    // End of file, or a socket that no longer works: either way the host is gone.
    if (got <= 0) break;
    heard_from_host = true;
    if (got != static_cast<long>(sizeof record)) {
      if (pidfd >= 0) sys_close(pidfd);
      continue;
    }
    const bool answer = record.op == SupervisorRecord::kAnnounceAndReply;
    if (answer) record.op = SupervisorRecord::kAnnounce;
    apply(record, pidfd, table, count);
    if (answer) reply(channel, SupervisorReply::kTaken);
  }

  stop_all(table, count);
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

}  // namespace orv::platform::posix
