// orv_library_host: a small program linked with the library, run by the tests as a separate
// process where the behaviour under test is between processes: locks, the settings store and
// agent records read and written from two processes at once, and a host that dies while git runs.
// The same on POSIX and Windows. Its home is ORV_HOME, as the test set it.
//
//   save-settings COUNT      save the sync record COUNT times, alternating two enabled records
//   load-settings COUNT      load it COUNT times; a load that is not an enabled record fails
//   record-failures COUNT    record COUNT failed syncs (record_sync_outcome of a git that
//                            refused), one after another
//   write-info AGENT COUNT   write the agent's info.json COUNT times (write_file_atomically)
//   read-info AGENT COUNT    read it COUNT times (build_agent_info); a read that misses the
//                            project history fails
//   hold-lock PATH MARKER [MS]
//                            take the file lock, then write our process id to MARKER and hold
//                            the lock for MS ms (default: until killed)
//   try-lock PATH            exit 0 when the lock is free now (and take it), 75 when held
//   run-git MARKER MS ARG... write our process id to MARKER, then run_git(ARG...) limited to MS
//
// One line per failure on standard output ("failed N: reason"). Exit 0 when every step
// succeeded, 1 when any failed, 2 on bad arguments.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orv/git.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process_probe.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kUsage = 2;
constexpr int kLockHeld = 75;

// The two records the savers alternate between; loaders accept either.
orv::SyncSettings saved_record(long n) {
  orv::SyncSettings record;
  record.state = orv::SyncState::Enabled;
  record.remote_url = n % 2 == 0 ? "https://example.invalid/even.git" : "/odd/remote.git";
  record.consecutive_failures = static_cast<std::uint32_t>(n % 2);
  return record;
}

// An agent record whose project history marks it as ours; a reader that misses the file sees an
// empty history.
std::string info_record(long n) {
  orv::AgentInfo info;
  info.agent_id = "quill";
  info.last_started = "2024-01-01T00:00:00Z";
  info.last_machine_name = "host";
  info.project_history.push_back(
      {"project-" + std::to_string(n % 2), "main", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"});
  return orv::encode_agent_info(info);
}

int report(long n, const std::string& reason) {
  std::printf("failed %ld: %s\n", n, reason.c_str());
  std::fflush(stdout);
  return 1;
}

void write_marker(const std::string& marker) {
  std::ofstream out(orv::platform::path_from_utf8(marker), std::ios::binary | std::ios::trunc);
  out << orv::platform::current_process_id() << '\n';
}

int run(const std::vector<std::string>& args) {
  const std::string command = args.empty() ? "" : args[0];
  auto count_at = [&args](std::size_t i) { return std::stol(args.at(i)); };

  int status = 0;
  if (command == "save-settings") {
    for (long n = 0, count = count_at(1); n < count; ++n) {
      if (auto saved = orv::save_sync_settings(saved_record(n)); !saved) {
        status = report(n, saved.error().message());
      }
    }
  } else if (command == "load-settings") {
    for (long n = 0, count = count_at(1); n < count; ++n) {
      const orv::SyncSettings loaded = orv::load_sync_settings();
      if (loaded != saved_record(0) && loaded != saved_record(1)) {
        status = report(n, "read state " + std::string(orv::to_string(loaded.state)));
      }
    }
  } else if (command == "record-failures") {
    for (long n = 0, count = count_at(1); n < count; ++n) {
      orv::record_sync_outcome(
          orv::unexpected(orv::GitRunError::non_zero_exit("error: refused\n")));
    }
  } else if (command == "write-info") {
    const auto path = orv::agent_info_path(args.at(1));
    for (long n = 0, count = count_at(2); n < count; ++n) {
      if (auto written = orv::write_file_atomically(path, info_record(n)); !written) {
        status = report(n, written.error().message());
      }
    }
  } else if (command == "read-info") {
    for (long n = 0, count = count_at(2); n < count; ++n) {
      if (orv::build_agent_info(args.at(1)).project_history.empty()) {
        status = report(n, "no project history");
      }
    }
  } else if (command == "hold-lock") {
    using Clock = orv::platform::FileLock::Clock;
    auto lock = orv::platform::FileLock::acquire(orv::platform::path_from_utf8(args.at(1)),
                                                 Clock::now() + 10s);
    if (!lock) return report(0, lock.error().message());
    write_marker(args.at(2));
    if (args.size() > 3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(count_at(3)));
    } else {
      for (;;)
        std::this_thread::sleep_for(1h);
    }
  } else if (command == "try-lock") {
    using Clock = orv::platform::FileLock::Clock;
    auto lock =
        orv::platform::FileLock::acquire(orv::platform::path_from_utf8(args.at(1)), Clock::now());
    if (!lock)
      return lock.error() == std::errc::timed_out ? kLockHeld : report(0, lock.error().message());
  } else if (command == "run-git") {
    write_marker(args.at(1));
    const std::vector<std::string> git_args(args.begin() + 3, args.end());
    auto ran = orv::run_git(git_args, std::nullopt, std::chrono::milliseconds(count_at(2)));
    if (!ran) return report(0, ran.error().debug());
    std::printf("%s\n", ran->c_str());
  } else {
    std::fprintf(stderr, "orv_library_host: unknown command '%s'\n", command.c_str());
    return kUsage;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orv_library_host: %s\n", error.what());
    return kUsage;
  }
}
