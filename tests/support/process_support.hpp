// Finding and starting processes in the tests of process lifetime (POSIX only): which processes
// a program under test left running, and starting one as a shell starts a job.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::testing {

// A fresh environment entry "ORV_TEST_MARK=<random>" to give a program under test: every
// process it starts inherits it, which is how the tests find them all (git, ssh, helpers, the
// run supervisor) without knowing their process ids.
std::string fresh_marker();

// The live processes (zombies left out) whose environment holds `entry` exactly.
std::vector<int> processes_with_entry(std::string_view entry);

// Waits until no live process holds `entry`; gives those left when `patience` runs out.
std::vector<int> processes_left_after(std::string_view entry,
                                      std::chrono::steady_clock::duration patience);

// One line per process for failure messages: "<pid> (<name>) <command line>".
std::string describe_processes(const std::vector<int>& pids);

// The kernel's name of a process (/proc/<pid>/comm); empty when it is gone.
std::string process_name(int pid);

// Waits until `path` exists and is not empty; false when `patience` runs out first.
bool wait_for_file(const std::filesystem::path& path, std::chrono::steady_clock::duration patience);

// A program started as a shell starts a job: in a process group of its own (so that a test can
// signal the group as a terminal would), with default signal dispositions and no blocked signal,
// with the test's environment plus `extra_env`
// ("NAME=value" entries, replacing same-named ones), input from the null device and both output
// streams appended to `log`. Its whole group is killed (SIGKILL) and it is reaped on
// destruction, if it is still there.
class StartedProgram {
 public:
  StartedProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                 const std::filesystem::path& log);
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  int pid() const { return pid_; }
  // Waits for the program to end; its wait status, or nothing when `patience` runs out first.
  std::optional<int> wait(std::chrono::steady_clock::duration patience);

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

// "exit N" or "signal N" for a wait status.
std::string describe_wait_status(int status);

}  // namespace orv::testing
