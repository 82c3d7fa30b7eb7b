// Starting commit_driver (commit_driver.cpp) as a separate process, ending it, and reading what
// it reported, for the kill and concurrency tests, on POSIX and Windows alike.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/windows_spawn.hpp"
#include "platform/windows_support.hpp"
// After windows.h (from windows_support.hpp), which it needs.
#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "support/test_support.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace orv::reliability {

// A started driver: its process id and the files its two output streams go to.
struct DriverProcess {
#ifdef _WIN32
  long pid = -1;
  // The process itself, so that its exit code can still be read once it has ended.
  std::shared_ptr<void> process;
#else
  pid_t pid = -1;
#endif
  std::filesystem::path out;
  std::filesystem::path err;
};

// The exit code testing::kill_process gives a process it ends on Windows (TerminateProcess).
inline constexpr int kKilledExitCode = 137;

// Starts `commit_driver <args...>` with the test's environment (ORV_HOME and the hermetic git
// configuration included), the null device as input and its output in `<dir>/<name>.out` and
// `<dir>/<name>.err`. Fails the current test when it cannot start.
inline DriverProcess start_driver(const std::vector<std::string>& args,
                                  const std::filesystem::path& dir, const std::string& name) {
  DriverProcess driver;
  driver.out = dir / (name + ".out");
  driver.err = dir / (name + ".err");
#ifdef _WIN32
  namespace win = platform::win;
  static const std::filesystem::path program =
      std::filesystem::absolute(platform::path_from_utf8(ORV_COMMIT_DRIVER_EXE));
  std::vector<std::u16string> wide_args;
  for (const auto& arg : args) {
    const auto wide = win::utf8_to_wide(arg, win::Conversion::kLossy).value_or(std::wstring());
    wide_args.emplace_back(wide.begin(), wide.end());
  }
  const std::wstring& name_wide = program.native();
  auto line = platform::windows::build_command_line(
      std::u16string(name_wide.begin(), name_wide.end()), wide_args);
  if (!line) {
    ADD_FAILURE() << "cannot quote the command line of commit_driver";
    return driver;
  }
  std::wstring command_line(line->begin(), line->end());
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const auto open = [&](const std::wstring& path, DWORD access, DWORD disposition) {
    return win::Handle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherited, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  win::Handle input = open(L"NUL", GENERIC_READ, OPEN_EXISTING);
  win::Handle output = open(win::system_path(driver.out), GENERIC_WRITE, CREATE_ALWAYS);
  win::Handle error = open(win::system_path(driver.err), GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = output.get();
  startup.hStdError = error.get();
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(name_wide.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "cannot start " << testing::path_text(program) << ": error "
                  << ::GetLastError();
    return driver;
  }
  ::CloseHandle(info.hThread);
  driver.pid = static_cast<long>(info.dwProcessId);
  driver.process = std::shared_ptr<void>(
      info.hProcess, [](void* handle) { ::CloseHandle(static_cast<HANDLE>(handle)); });
#else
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
  const int failed = posix_spawn(&driver.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(failed);
    driver.pid = -1;
  }
#endif
  return driver;
}

#ifndef _WIN32
// Waits for the process and gives its wait status; -1 when it cannot be waited for.
inline int reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}
#endif

// Waits for the driver and gives its status (POSIX: the wait status; Windows: the exit code);
// -1 when it cannot be waited for.
inline int reap(const DriverProcess& driver) {
#ifdef _WIN32
  if (!driver.process) return -1;
  const HANDLE process = static_cast<HANDLE>(driver.process.get());
  DWORD code = 0;
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(process, &code)) {
    return -1;
  }
  return static_cast<int>(code);
#else
  return driver.pid > 0 ? reap(driver.pid) : -1;
#endif
}

// The driver's status (as reap gives it) once it has ended; nothing while it runs.
inline std::optional<int> reap_if_ended(const DriverProcess& driver) {
#ifdef _WIN32
  if (!driver.process) return -1;
  if (::WaitForSingleObject(static_cast<HANDLE>(driver.process.get()), 0) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  return reap(driver);
#else
  if (driver.pid <= 0) return -1;
  int status = 0;
  const pid_t pid = ::waitpid(driver.pid, &status, WNOHANG);
  if (pid == 0) return std::nullopt;
  return pid == driver.pid ? status : -1;
#endif
}

// Whether a status (as reap gives it) is that of a process ended by testing::kill_process.
inline bool ended_by_kill(int status) {
#ifdef _WIN32
  return status == kKilledExitCode;
#else
  return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
#endif
}

#ifdef _WIN32
// The processes that `parent` started and that still run, by their parent's id (which a process
// keeps after its parent has ended).
inline std::vector<long> children_of(long parent) {
  std::vector<long> children;
  platform::win::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (static_cast<long>(entry.th32ParentProcessID) == parent &&
        static_cast<long>(entry.th32ProcessID) != parent) {
      children.push_back(static_cast<long>(entry.th32ProcessID));
    }
  }
  return children;
}

// Waits until nothing `parent` started is running; what still runs at the deadline is ended (so
// that it holds nothing of the next round) and given.
inline std::vector<long> outliving_children(long parent,
                                            std::chrono::steady_clock::duration patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::vector<long> left = children_of(parent);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = children_of(parent);
  }
  for (long pid : left) {
    platform::win::Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (process.valid()) ::TerminateProcess(process.get(), 1);
  }
  return left;
}
#endif

// Whether a status (as reap gives it) is that of a process that exited (on Windows every ending
// is an exit code), and that code.
inline bool exited(int status) {
#ifdef _WIN32
  return status != -1;
#else
  return status != -1 && WIFEXITED(status);
#endif
}

inline int exit_code(int status) {
#ifdef _WIN32
  return status;
#else
  return WEXITSTATUS(status);
#endif
}

inline std::string describe_status(int status) {
  if (status == -1) return "not waited for";
#ifdef _WIN32
  return "exit " + std::to_string(status);
#else
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
#endif
}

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
