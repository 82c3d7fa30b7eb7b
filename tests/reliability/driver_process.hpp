// Starting commit_driver (commit_driver.cpp) as a separate process and reading what it reported,
// for the kill and concurrency tests, on POSIX and on Windows.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <mutex>

#include "platform/windows_spawn.hpp"
#include "platform/windows_support.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace orv::reliability {

#ifdef _WIN32
using ProcessId = long;
#else
using ProcessId = pid_t;
#endif

// A started driver: its process id and the files its two output streams go to.
struct DriverProcess {
  ProcessId pid = -1;
  std::filesystem::path out;
  std::filesystem::path err;
};

#ifdef _WIN32
// The handles of the drivers not yet waited for, by id: a process's exit code can only be read
// through a handle kept open from its start.
inline std::map<ProcessId, HANDLE>& driver_handles(std::unique_lock<std::mutex>& lock) {
  static std::mutex mutex;
  static std::map<ProcessId, HANDLE> handles;
  lock = std::unique_lock(mutex);
  return handles;
}

inline HANDLE inheritable_file(const std::filesystem::path& path, bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts `commit_driver <args...>` with the test's environment (ORV_HOME and the hermetic git
// configuration included), the null device as input and its output in `<dir>/<name>.out` and
// `<dir>/<name>.err`. Fails the current test when it cannot start.
inline DriverProcess start_driver(const std::vector<std::string>& args,
                                  const std::filesystem::path& dir, const std::string& name) {
  namespace win = platform::win;
  DriverProcess driver;
  driver.out = dir / (name + ".out");
  driver.err = dir / (name + ".err");
  // Built as a path of the build machine: under Wine it lies on the current drive.
  const std::wstring program =
      std::filesystem::absolute(platform::path_from_utf8(ORV_COMMIT_DRIVER_EXE)).native();
  std::vector<std::u16string> wide_args;
  for (const auto& arg : args) {
    const auto wide = win::utf8_to_wide(arg, win::Conversion::kStrict).value_or(std::wstring());
    wide_args.emplace_back(wide.begin(), wide.end());
  }
  const auto line = platform::windows::build_command_line(
      std::u16string(program.begin(), program.end()), wide_args);
  if (!line) {
    ADD_FAILURE() << "cannot quote the driver's command line";
    return driver;
  }
  std::wstring command_line(line->begin(), line->end());
  win::Handle in(inheritable_file("NUL", false));
  win::Handle out(inheritable_file(driver.out, true));
  win::Handle err(inheritable_file(driver.err, true));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.get();
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  PROCESS_INFORMATION info{};
  if (!in.valid() || !out.valid() || !err.valid() ||
      !::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &info)) {
    ADD_FAILURE() << "cannot start " << ORV_COMMIT_DRIVER_EXE << ": error " << ::GetLastError();
    return driver;
  }
  ::CloseHandle(info.hThread);
  driver.pid = static_cast<ProcessId>(info.dwProcessId);
  std::unique_lock<std::mutex> lock;
  driver_handles(lock)[driver.pid] = info.hProcess;
  return driver;
}

// The driver's status once it has ended (its exit code, here), waiting for it up to `patience`;
// nothing while it still runs. -1 for an id that is not a driver's, or one already waited for.
inline std::optional<int> wait_for_driver(ProcessId pid, DWORD patience) {
  HANDLE process = nullptr;
  {
    std::unique_lock<std::mutex> lock;
    auto& handles = driver_handles(lock);
    const auto found = handles.find(pid);
    if (found == handles.end()) return -1;
    process = found->second;
  }
  if (::WaitForSingleObject(process, patience) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  const bool read = ::GetExitCodeProcess(process, &code);
  std::unique_lock<std::mutex> lock;
  driver_handles(lock).erase(pid);
  ::CloseHandle(process);
  return read ? static_cast<int>(code) : -1;
}

// Waits for the process and gives its status; -1 when it cannot be waited for.
inline int reap(ProcessId pid) {
  return *wait_for_driver(pid, INFINITE);
}

// The status when the process has ended, and nothing while it is still running.
inline std::optional<int> reap_if_ended(ProcessId pid) {
  return wait_for_driver(pid, 0);
}

// Whether the process ended by exiting (on Windows every ending is an exit code).
inline bool exited(int status) {
  return status != -1;
}

// The exit code of a process that exited.
inline int exit_code(int status) {
  return status;
}

inline std::string describe_status(int status) {
  if (status == -1) return "not waited for";
  return "exit " + std::to_string(status);
}
#else
// Starts `commit_driver <args...>` with the test's environment (ORV_HOME and the hermetic git
// configuration included), the null device as input and its output in `<dir>/<name>.out` and
// `<dir>/<name>.err`. Fails the current test when it cannot start.
inline DriverProcess start_driver(const std::vector<std::string>& args,
                                  const std::filesystem::path& dir, const std::string& name) {
  DriverProcess driver;
  driver.out = dir / (name + ".out");
  driver.err = dir / (name + ".err");
  std::vector<std::string> argv_text{ORV_COMMIT_DRIVER_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, driver.out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, driver.err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(failed);
    pid = -1;
  }
  driver.pid = pid;
  return driver;
}

// Waits for the process and gives its wait status; -1 when it cannot be waited for.
inline int reap(ProcessId pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}

// The wait status when the process has ended, and nothing while it is still running.
inline std::optional<int> reap_if_ended(ProcessId pid) {
  int status = 0;
  const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
  if (reaped == 0) return std::nullopt;
  return reaped == pid ? status : -1;
}

// Whether the process ended by exiting, not by a signal.
inline bool exited(int status) {
  return status != -1 && WIFEXITED(status);
}

// The exit code of a process that exited.
inline int exit_code(int status) {
  return WEXITSTATUS(status);
}

inline std::string describe_status(int status) {
  if (status == -1) return "not waited for";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}
#endif

// What a driver printed: the messages it reported committed, and its other lines (failures,
// a failed setup) whole.
struct DriverReport {
  std::vector<std::string> committed;
  std::vector<std::string> failed;
  // The message of each failure, mapped to the error's debug form.
  std::map<std::string, std::string> failures;
};

inline DriverReport read_report(const DriverProcess& driver) {
  DriverReport report;
  std::istringstream lines(testing::read_file(driver.out));
  for (std::string line; std::getline(lines, line);) {
    // On Windows the driver's standard output is in text mode.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("ok ", 0) == 0) {
      report.committed.push_back(line.substr(3));
      continue;
    }
    report.failed.push_back(line);
    if (line.rfind("failed ", 0) == 0) {
      const auto colon = line.find(": ");
      if (colon != std::string::npos)
        report.failures[line.substr(7, colon - 7)] = line.substr(colon + 2);
    }
  }
  return report;
}

// `git fsck --strict` of a repository: its exit code and everything it printed.
inline testing::CommandResult fsck(const std::filesystem::path& repository) {
  return testing::run_command({"git", "-C", testing::path_text(repository), "fsck", "--strict"});
}

}  // namespace orv::reliability
