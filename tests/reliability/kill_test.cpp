// An agent host killed (SIGKILL, TerminateProcess) at random points while it records payloads
// with sync on: the seed repository and the remote stay whole, settings.json stays readable, and
// the next payload commits and reaches the remote.
//
// The random delays come from a seed printed at the start; ORV_KILL_SEED=<number> replays a run.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/tracked.hpp"
#include "platform/process_testing.hpp"
#include "reliability/driver_process.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::git;

constexpr const char* kAgent = "quill";
constexpr int kKills = 30;
#ifdef _WIN32
// A process costs about ten times as much to start under Wine (each git run goes through the git
// bridge too): the kills spread over the same commits and syncs.
constexpr int kMaxDelayMs = 3000;
#else
constexpr int kMaxDelayMs = 300;
#endif

// What a kill takes down.
enum class KillScope {
  // The host alone. The host's run supervisor stops the git it was waiting for (SIGTERM to
  // git's process group, SIGKILL after 100 ms), and the orphans are reaped by the test (a
  // subreaper) instead. POSIX only: on Windows the host's job ends its git with it, at once.
  Host,
  // The host and every git it started, at once, as a service manager stopping the host's whole
  // cgroup would (POSIX), and as the host's job does on Windows: the git is cut off
  // mid-operation.
  HostAndGit,
};

void PrintTo(KillScope scope, std::ostream* out) {
  *out << (scope == KillScope::Host ? "the host alone" : "the host and its git");
}

std::uint64_t kill_seed() {
  if (const char* text = std::getenv("ORV_KILL_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

#ifndef _WIN32
// The processes whose parent is this one (orphans of a killed host come here: the test is a
// subreaper), zombies and the run supervisor of the test's own git runs left out.
std::vector<pid_t> live_children() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  const pid_t own_supervisor = platform::supervisor_pid_for_testing();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    const std::string stat = testing::read_file("/proc/" + std::string(entry->d_name) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const char state = stat[close + 2];
    const long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (parent == self && state != 'Z' && state != 'X' && pid != own_supervisor) {
      children.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return children;
}

// Reaps every child until none is left (but the test's own run supervisor); false when some are
// still running at the deadline.
bool reap_all_children(std::chrono::steady_clock::duration patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno == ECHILD) return true;
    if (pid < 0 && errno != EINTR) return false;
    if (pid == 0 && live_children().empty()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// Kills every child and the process group each one leads (a git and what it started).
void kill_all_children() {
  for (int round = 0; round < 100; ++round) {
    const auto children = live_children();
    if (children.empty()) return;
    for (pid_t child : children) {
      ::kill(-child, SIGKILL);
      ::kill(child, SIGKILL);
    }
    std::this_thread::sleep_for(1ms);
  }
}

#endif

std::vector<fs::path> lock_files(const fs::path& root) {
  std::vector<fs::path> locks;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().extension() == ".lock") locks.push_back(it->path());
  }
  return locks;
}

class KilledHost : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    // Orphans of a killed host become children of the test, which can then wait for them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
#endif
    remote_ = home_ / "remote.git";
    git({"init", "-q", "--bare", testing::path_text(remote_)});
    ASSERT_TRUE(testing::save_enabled_sync(testing::path_text(remote_)));
    auto worktree = ensure_worktree(kAgent);
    ASSERT_TRUE(worktree) << worktree.error().debug();
    worktree_ = *worktree;
    seed_ = home_ / "home" / "psyches" / "tracked" / "seed";
    index_lock_ = seed_ / "worktrees" / kAgent / "index.lock";
  }
  void TearDown() override {
#ifndef _WIN32
    kill_all_children();
    (void)reap_all_children(10s);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
#endif
  }

  testing::IsolatedHome home_;
  fs::path remote_, worktree_, seed_, index_lock_;
};

class KillLoop : public KilledHost, public ::testing::WithParamInterface<KillScope> {};

// git removes its lock files on SIGTERM and not on SIGKILL: the supervisor of a host that died
// must stop git with SIGTERM first. Here git holds the worktree's index.lock for as long as its
// pre-commit hook runs, which is until it is stopped.
TEST_F(KilledHost, AGitHoldingTheIndexLockWhenItsHostDiesLeavesNoLockBehind) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no SIGTERM: the host's job ends its git at once, which leaves its "
                  "locks (the HostAndItsGit kill loop covers their recovery)";
#else
  const fs::path in_hook = home_ / "in-hook";
  const fs::path hook = seed_ / "hooks" / "pre-commit";
  fs::create_directories(hook.parent_path());
  testing::write_file(hook, "#!/bin/sh\n: > '" + in_hook.string() + "'\nexec sleep 300\n");
  fs::permissions(hook, fs::perms::owner_all);

  auto driver = reliability::start_driver({kAgent, "1", "hooked"}, home_.path(), "hooked");
  ASSERT_GT(driver.pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(in_hook) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(in_hook))
      << "the commit never reached its hook:\n"
      << testing::read_file(driver.out) << testing::read_file(driver.err);
  ASSERT_TRUE(fs::exists(index_lock_)) << "git holds the index lock while its hook runs";

  ::kill(driver.pid, SIGKILL);
  const int status = reliability::reap(driver.pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << reliability::describe_status(status);
  ASSERT_TRUE(reap_all_children(20s)) << "the git of the killed host is still running";

  std::vector<fs::path> locks = lock_files(seed_);
  std::string shown;
  for (const auto& lock : locks)
    shown += " " + lock.lexically_relative(home_.path()).string();
  EXPECT_TRUE(locks.empty()) << "left behind:" << shown;

  fs::remove(hook);
  testing::write_file(worktree_ / "after.md", "after the kill\n");
  auto committed = commit_agent_payload(kAgent, {"after.md"}, "after the kill");
  EXPECT_TRUE(committed) << committed.error().debug();
#endif
}

TEST_P(KillLoop, RepositoriesAndSettingsSurviveAndTheNextPayloadCommitsAndSyncs) {
  const KillScope scope = GetParam();
#ifdef _WIN32
  if (scope == KillScope::Host) {
    GTEST_SKIP() << "Windows has no SIGTERM and no host alone: the host's job ends its git with "
                    "it, at once (HostAndItsGit)";
  }
  if (testing::running_under_wine()) {
    // Measured: about one kill in ten lands while Wine's CreateProcessW is starting a git (it
    // takes a fifth of a second there), and that git's loader then never ends, holding the
    // test's output pipe, so that ctest waits for it until its time-out. SyncKill ends hosts
    // under Wine too, while they wait for a git.
    GTEST_SKIP() << "Wine: a host killed inside CreateProcessW leaves the starting child's "
                    "loader running, outside the host's job and holding the test's output";
  }
#endif
  const std::uint64_t seed = kill_seed();
  std::cout << "kill seed " << seed << " (replay with ORV_KILL_SEED=" << seed << ")\n";
  SCOPED_TRACE("ORV_KILL_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, kMaxDelayMs);

  // The seed's locks a kill left, by name: the library's own rule removes them once they are
  // older than any git run can last (12 minutes); here they are made that old instead of being
  // removed, so that the next round's commit shows the rule clears each one of them.
  std::map<std::string, int> left_in_seed;
  // The remote's: a server's own business, which the library never touches; removed here as the
  // server's owner would.
  std::map<std::string, int> removed_from_remote;
  for (int round = 0; round < kKills; ++round) {
    const int delay = delay_ms(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay) +
                 " ms");
    auto driver = reliability::start_driver({kAgent, "100000", "k" + std::to_string(round)},
                                            home_.path(), "round" + std::to_string(round));
    ASSERT_GT(driver.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    testing::kill_process(driver.pid);
#ifndef _WIN32
    if (scope == KillScope::HostAndGit) kill_all_children();
#endif
    const int status = reliability::reap(driver);
    ASSERT_TRUE(reliability::ended_by_kill(status))
        << reliability::describe_status(status) << "\n"
        << testing::read_file(driver.out) << testing::read_file(driver.err);
#ifdef _WIN32
    // The host's job ends what it started along with it.
    const std::vector<long> left = reliability::outliving_children(driver.pid, 20s);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the killed host still ran, e.g. "
                              << left.front();
#else
    ASSERT_TRUE(reap_all_children(20s)) << "a git of the killed host is still running";
#endif

    // git removes its lock files on SIGTERM, but not on SIGKILL: one that was killed with the
    // host, or that did not end within the supervisor's grace (a loaded machine), leaves some.
    for (const auto& lock : lock_files(seed_)) {
      std::error_code ec;
      fs::last_write_time(lock, fs::file_time_type::clock::now() - 13min, ec);
      ++left_in_seed[lock.lexically_relative(home_.path()).string()];
    }
    for (const auto& lock : lock_files(remote_)) {
      std::error_code ec;
      fs::remove(lock, ec);
      ++removed_from_remote[lock.lexically_relative(home_.path()).string()];
    }
  }
  // A kill between the write of settings.json's temporary file and its rename leaves the file.
  int temporaries = 0;
  for (const auto& entry : fs::directory_iterator(home_ / "home")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".settings.json.", 0) == 0) ++temporaries;
  }
  std::cout << "temporary settings files left by kills: " << temporaries << "\n";
  for (const auto& [lock, times] : left_in_seed)
    std::cout << "left by a kill in the seed: " << lock << " (" << times << " times)\n";
  for (const auto& [lock, times] : removed_from_remote)
    std::cout << "left by a kill in the remote, removed: " << lock << " (" << times << " times)\n";

  for (const auto& repository : {seed_, remote_}) {
    auto checked = reliability::fsck(repository);
    EXPECT_EQ(checked.exit_code, 0) << repository << ":\n" << checked.out << checked.err;
  }
  const std::string settings = testing::read_file(home_ / "home" / "settings.json");
  EXPECT_FALSE(nlohmann::json::parse(settings, nullptr, false).is_discarded()) << settings;
  SyncSettings record = load_sync_settings();
  EXPECT_EQ(record.state, SyncState::Enabled) << settings;
  EXPECT_EQ(record.remote_url, testing::path_text(remote_)) << settings;
  if (scope == KillScope::Host) {
    // A killed host records nothing, and the git stopped with it by SIGTERM cleans up after
    // itself: no later sync fails.
    EXPECT_EQ(record.consecutive_failures, 0u) << settings;
    EXPECT_EQ(record.next_retry_after_ts, std::nullopt) << settings;
  } else if (record.next_retry_after_ts) {
    std::cout << "back-off after a failed sync, let pass: " << *record.next_retry_after_ts << "\n";
    record.next_retry_after_ts = "1970-01-01T00:00:00Z";
    ASSERT_TRUE(save_sync_settings(record));
  }

  testing::write_file(worktree_ / "after.md", "after the kills\n");
  auto committed = commit_agent_payload(kAgent, {"after.md"}, "after the kills");
  ASSERT_TRUE(committed) << committed.error().debug();
  std::string still_there;
  for (const auto& lock : lock_files(seed_))
    still_there += " " + lock.lexically_relative(home_.path()).string();
  EXPECT_EQ(still_there, "") << "locks the library did not clear";
  const std::string seed_dir = testing::path_text(seed_);
  EXPECT_EQ(git({"-C", seed_dir, "log", "-1", "--format=%s", "a-quill"}), "after the kills");
  EXPECT_EQ(git({"-C", testing::path_text(remote_), "rev-parse", "a-quill"}),
            git({"-C", seed_dir, "rev-parse", "a-quill"}));
  std::cout << "commits on the branch: " << git({"-C", seed_dir, "rev-list", "--count", "a-quill"})
            << ", interrupted rebases recovered: " << load_sync_settings().recovered_aborts << "\n";
}

INSTANTIATE_TEST_SUITE_P(Scopes, KillLoop,
                         ::testing::Values(KillScope::Host, KillScope::HostAndGit),
                         [](const ::testing::TestParamInfo<KillScope>& info) {
                           return info.param == KillScope::Host ? "HostAlone" : "HostAndItsGit";
                         });

}  // namespace
}  // namespace orv
