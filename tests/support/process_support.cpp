/*
 * Starts programs for tests and finds what they leave running, using posix_spawn and the /proc
 * file system. An environment entry such as the one fresh_marker makes can be passed to
 * StartedProgram as extra environment; descendants that inherit it can then be found by scanning
 * each process's environ, even after their parent has gone. StartedProgram owns one child, which
 * leads its own process group: wait reaps it, and otherwise the destructor kills the group and
 * reaps the child. The waiting functions poll against a steady-clock deadline and test the
 * condition before the time, so zero patience still gives one check.
 */
#include "support/process_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "support/test_support.hpp"

extern char** environ;  // NOLINT: the POSIX interface

namespace orv::testing {

// The result is a whole NAME=value entry, the form in which processes_with_entry compares it. The
// process id and two random draws keep concurrent test runs apart.
std::string fresh_marker() {
  std::random_device random;
  return "ORV_TEST_MARK=" + std::to_string(::getpid()) + "-" + std::to_string(random()) +
         std::to_string(random());
}

std::vector<int> processes_with_entry(std::string_view entry) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* item = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(item->d_name, &end, 10);
    // Only wholly numeric names are processes: "self" yields no digits, and a name like "12ab"
    // leaves text after the number.
    if (end == item->d_name || *end != '\0') continue;
    // A zombie's environment reads empty, and a zombie runs nothing.
    const std::string environment = read_file("/proc/" + std::string(item->d_name) + "/environ");
    std::size_t at = 0;
    // Entries are separated by NUL and compared whole, so a longer value sharing the prefix does
    // not match. For "A=1\0B=2\0", the scan takes 0 to 3, then 4 to 7, and stops at 8. The break
    // lists a process once even if the entry is repeated.
    while (at < environment.size()) {
      std::size_t stop = environment.find('\0', at);
      if (stop == std::string::npos) stop = environment.size();
      if (std::string_view(environment).substr(at, stop - at) == entry) {
        if (process_alive(static_cast<int>(pid))) found.push_back(static_cast<int>(pid));
        break;
      }
      at = stop + 1;
    }
  }
  ::closedir(proc);
  return found;
}

// An empty result means that all matching processes went in time; otherwise it holds those seen by
// the last scan.
std::vector<int> processes_left_after(std::string_view entry,
                                      std::chrono::steady_clock::duration patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto left = processes_with_entry(entry);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string describe_processes(const std::vector<int>& pids) {
  std::string text;
  for (int pid : pids) {
    std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    // Arguments in cmdline are separated by NUL, which would read badly in a failure message.
    for (char& c : command) {
      if (c == '\0') c = ' ';
    }
    text += std::to_string(pid) + " (" + process_name(pid) + ") " + command + "\n";
  }
  return text;
}

std::string process_name(int pid) {
  std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n')
    name.pop_back();
  return name;
}

bool wait_for_file(const std::filesystem::path& path,
                   std::chrono::steady_clock::duration patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::error_code ec;
    // On error file_size returns the largest value, which is above zero, so the error code must be
    // tested too. An empty file does not count, since its writer may have created it but not yet
    // written.
    if (std::filesystem::file_size(path, ec) > 0 && !ec) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

StartedProgram::StartedProgram(const std::vector<std::string>& argv,
                               const std::vector<std::string>& extra_env,
                               const std::filesystem::path& log) {
  std::vector<std::string> argv_text = argv;
  std::vector<char*> args;
  for (auto& arg : argv_text)
    args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view existing(*entry);
    // The name keeps its '=', so an extra "PATH=/x" replaces "PATH=/bin" but leaves "PATHEXT=.exe"
    // alone.
    const auto name = existing.substr(0, existing.find('=') + 1);
    bool replaced = false;
    for (const auto& extra : extra_env)
      replaced = replaced || extra.rfind(name, 0) == 0;
    if (!replaced) env_text.emplace_back(existing);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  // Pointers are taken only once env_text is complete, because growing the vector could move the
  // strings.
  std::vector<char*> env;
  for (auto& entry : env_text)
    env.push_back(entry.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order added, so standard output is already the log when standard error
  // is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Default dispositions and no blocked signal, whatever the test runner left: a test's SIGINT
  // must reach the program as it would from a terminal (a shell running the tests in the
  // background ignores SIGINT, and that is inherited).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The system does not allow the disposition of SIGKILL or SIGSTOP to be changed.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own pid, which lets the destructor signal
  // -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and does not search PATH for
  // args[0].
  const int failed = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    ADD_FAILURE() << "cannot start " << argv.at(0) << ": " << std::strerror(failed);
    return;
  }
  pid_ = pid;
}

StartedProgram::~StartedProgram() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// Gives the raw wait status, which describe_wait_status can turn into text. Nothing is returned on
// timeout, after an earlier successful wait, or if the program never started; a timeout leaves the
// child running.
std::optional<int> StartedProgram::wait(std::chrono::steady_clock::duration patience) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return status;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// An exit code of 3 gives "exit 3"; death by SIGKILL gives "signal 9".
std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace orv::testing
