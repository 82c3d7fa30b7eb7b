// Starting commit_driver (commit_driver.cpp) as a separate process and reading what it reported,
// for the kill and concurrency tests. POSIX only, like every reliability test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

extern char** environ;

namespace orv::reliability {

// A started driver: its process id and the files its two output streams go to.
struct DriverProcess {
  pid_t pid = -1;
  std::filesystem::path out;
  std::filesystem::path err;
};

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
  const int failed = posix_spawn(&driver.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(failed);
    driver.pid = -1;
  }
  return driver;
}

// Waits for the process and gives its wait status; -1 when it cannot be waited for.
inline int reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}

inline std::string describe_status(int status) {
  if (status == -1) return "not waited for";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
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
  return testing::run_command({"git", "-C", repository.string(), "fsck", "--strict"});
}

}  // namespace orv::reliability
