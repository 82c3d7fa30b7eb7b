// runtime_host MODE ...
//
// Agent runtimes of the kinds that break a library's assumptions about its host, for the host
// tests (host_test.cpp). The home is ORV_HOME, as the test set it.
//
//   fork-storm AGENT SECONDS LIFE-MS
//       One thread commits a file for AGENT (commit_agent_files) over and over for SECONDS,
//       while another forks a worker every two milliseconds, as a prefork server does. A worker
//       never touches the library: it lists every descriptor it inherited (beyond 0, 1, 2 and
//       the pipe it reports on), lives LIFE-MS, and exits. Prints one line per descriptor a
//       worker held, "inherited <target>" ("inherited directory <target>" for a directory), one
//       per failed commit, "failed <n>: <debug form>", and last "commits <count> forks <count>".
//   closed-stderr AGENT PROJECT
//       Makes standard error a pipe whose reader is gone, with SIGPIPE at its default, then
//       commits one file for AGENT stamped with PROJECT (a directory without a git head, so that
//       the library warns on standard error). Prints "committed <id>" or "failed <debug form>".
//
// Exit 0 when every commit succeeded, 1 when one failed, 2 on bad arguments.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orv/tracked.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kUsage = 2;

// ---- In a forked worker: async-signal-safe calls only (the host has other threads) ---------

std::size_t append(char* line, std::size_t at, std::size_t size, const char* text) {
  while (*text != '\0' && at < size)
    line[at++] = *text++;
  return at;
}

// Writes "inherited [directory ]<target>\n" to `report` for every open descriptor but the
// standard ones, the report pipe's two ends and the directory being listed.
void report_inherited(int report, int report_reader) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
      const auto* record = reinterpret_cast<const unsigned char*>(entries + at);
      const long length = record[16] | record[17] << 8;
      const char* name = entries + at + 19;
      at += length;
      int fd = 0;
      bool numeric = *name != '\0';
      for (const char* c = name; *c != '\0' && numeric; ++c) {
        numeric = *c >= '0' && *c <= '9';
        fd = fd * 10 + (*c - '0');
      }
      if (!numeric || fd <= 2 || fd == report || fd == report_reader || fd == dir) continue;
      char target[512];
      const ssize_t size = ::readlinkat(dir, name, target, sizeof target - 1);
      target[size > 0 ? size : 0] = '\0';
      struct stat status {};
      const bool directory = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
      char line[640];
      std::size_t used = append(line, 0, sizeof line - 1, "inherited ");
      if (directory) used = append(line, used, sizeof line - 1, "directory ");
      used = append(line, used, sizeof line - 1, target);
      line[used++] = '\n';
      (void)!::write(report, line, used);  // one write: lines of workers never mix
    }
  }
  ::close(dir);
}

[[noreturn]] void worker(int report, int report_reader, std::chrono::milliseconds life) {
  report_inherited(report, report_reader);
  timespec pause{};
  pause.tv_sec = static_cast<time_t>(life.count() / 1000);
  pause.tv_nsec = static_cast<long>(life.count() % 1000) * 1'000'000;
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  ::_exit(0);
}

// ---- The host ------------------------------------------------------------------------------

int fork_storm(const std::string& agent, std::chrono::seconds length,
               std::chrono::milliseconds life) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return kUsage;
  std::string inherited;
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(report[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      inherited.append(buffer, static_cast<std::size_t>(got));
    }
  });

  std::atomic<bool> committing{true};
  long forks = 0;
  std::thread forker([&] {
    std::vector<pid_t> workers;
    while (committing.load()) {
      const pid_t pid = ::fork();
      if (pid == 0) worker(report[1], report[0], life);
      if (pid > 0) {
        ++forks;
        workers.push_back(pid);
      }
      // Only our own workers are reaped: the library's children are its own to wait for.
      std::erase_if(workers, [](pid_t w) { return ::waitpid(w, nullptr, WNOHANG) == w; });
      std::this_thread::sleep_for(2ms);
    }
    for (pid_t w : workers)
      ::waitpid(w, nullptr, 0);
  });

  int status = 0;
  long commits = 0;
  const auto end = Clock::now() + length;
  for (long n = 0; Clock::now() < end; ++n) {
    const std::string text = "note " + std::to_string(n) + "\n";
    auto committed = orv::commit_agent_files(agent, {{"notes.md", text}}, text);
    if (committed) {
      ++commits;
    } else {
      std::printf("failed %ld: %s\n", n, committed.error().debug().c_str());
      status = 1;
    }
  }
  committing.store(false);
  forker.join();
  ::close(report[1]);  // the reader sees end of file once the last worker is gone too
  reader.join();
  ::close(report[0]);
  std::fputs(inherited.c_str(), stdout);
  std::printf("commits %ld forks %ld\n", commits, forks);
  return status;
}

int closed_stderr(const std::string& agent, const std::string& project) {
  int ends[2];
  if (::pipe(ends) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0) return kUsage;
  ::close(ends[0]);  // no reader: a write to standard error raises SIGPIPE
  ::close(ends[1]);
  ::signal(SIGPIPE, SIG_DFL);
  orv::CommitOptions options;
  options.project_dir = project;
  auto committed = orv::commit_agent_files(agent, {{"notes.md", "one\n"}}, "one", options);
  if (!committed) {
    std::printf("failed %s\n", committed.error().debug().c_str());
    return 1;
  }
  std::printf("committed %s\n", committed->commit_id.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "fork-storm") {
      return fork_storm(args[1], std::chrono::seconds(std::stol(args[2])),
                        std::chrono::milliseconds(std::stol(args[3])));
    }
    if (args.size() == 3 && args[0] == "closed-stderr") return closed_stderr(args[1], args[2]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "runtime_host: %s\n", error.what());
    return kUsage;
  }
  std::fprintf(stderr,
               "usage: runtime_host fork-storm AGENT SECONDS LIFE-MS\n"
               "       runtime_host closed-stderr AGENT PROJECT\n");
  return kUsage;
}
