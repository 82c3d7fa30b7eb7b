// Several agent hosts recording payloads at once in one home, with sync to one remote: every
// commit reported made is on its branch, the remote ends at every branch's tip, settings.json is
// whole at every moment; two hosts of the same agent take turns through the agent's lock, so no
// commit reported made is lost and none carries the other's message, and a host that cannot
// have the lock in time is told so; hosts starting together on a fresh home leave a whole seed;
// processes updating settings.json at once lose none of each other's changes.
#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/windows_support.hpp"
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "reliability/driver_process.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::git;

// How many rounds a test makes: under Wine every git run goes through the git bridge and costs
// about twenty times what it costs natively, so the tests make fewer rounds there. The races they
// look for need several hosts or threads at once, which they keep.
int rounds(int native, int under_wine) {
  return testing::running_under_wine() ? under_wine : native;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Which step of a sync failed, how, and what was recorded, for a failure message.
std::string describe_sync(const SyncReport& report) {
  std::string text = report.succeeded() ? "the sync reached the remote" : "the sync failed";
  for (const auto& [name, step] :
       {std::pair{"fetch", &report.fetch}, {"replay", &report.rebase}, {"push", &report.push}}) {
    if (step->error) text += " at the " + std::string(name) + ": " + step->error->debug();
  }
  text += "; lost races " + std::to_string(report.lost_races) + ", recorded " +
          (report.recorded ? "yes" : "no") + ", reason \"" + report.failure_reason +
          "\"; settings.json: " + testing::read_file(home_dir() / "settings.json");
  return text;
}

// What the polling reader saw of settings.json while the hosts ran.
struct SettingsWatch {
  int reads = 0;
  std::vector<std::string> unreadable;  // texts that did not parse, or a record not enabled
  std::set<std::uint64_t> files;        // distinct files seen: each save renames a new one in
};

// Which file is at `path` now (its inode, or its file index on Windows); nothing when there is
// none. Opened, on Windows, sharing everything, as the library's own readers do, so that looking
// never stands in the way of a save's rename.
std::optional<std::uint64_t> file_identity(const fs::path& path) {
#ifdef _WIN32
  platform::win::Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || !::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
#else
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_ino);
#endif
}

// A home with sync enabled against a bare remote, its seed repository already made.
class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = home_ / "remote.git";
    git({"init", "-q", "--bare", testing::path_text(remote_)});
    ASSERT_TRUE(testing::save_enabled_sync(testing::path_text(remote_)));
    auto seed = ensure_tracked_repo();
    ASSERT_TRUE(seed) << seed.error().debug();
    seed_ = *seed;
  }

  // Waits for every driver, reading settings.json over and over until the last one exits.
  std::vector<int> wait_watching_settings(const std::vector<reliability::DriverProcess>& drivers,
                                          SettingsWatch& watch) {
    std::vector<int> statuses(drivers.size(), -1);
    std::vector<bool> done(drivers.size(), false);
    const fs::path settings = home_ / "home" / "settings.json";
    while (std::count(done.begin(), done.end(), false) > 0) {
      if (const auto file = file_identity(settings)) watch.files.insert(*file);
      // Read as the library reads it: on Windows a reader of another kind would hold up the saves.
      const std::string text = platform::read_file(settings).value_or("");
      ++watch.reads;
      if (nlohmann::json::parse(text, nullptr, false).is_discarded() ||
          load_sync_settings().state != SyncState::Enabled) {
        watch.unreadable.push_back(text);
      }
      for (std::size_t i = 0; i < drivers.size(); ++i) {
        if (done[i]) continue;
        if (const auto status = reliability::reap_if_ended(drivers[i])) {
          statuses[i] = *status;
          done[i] = true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return statuses;
  }

  std::string branch_tip(const fs::path& repository, const std::string& branch) {
    return git({"-C", testing::path_text(repository), "rev-parse", "refs/heads/" + branch});
  }

  testing::IsolatedHome home_;
  fs::path remote_, seed_;
};

TEST_F(Concurrency, EightAgentsCommitAtOnceAndEveryCommitReachesItsBranchAndTheRemote) {
  constexpr int kAgents = 8;
  const int kCommits = rounds(20, 3);
  const auto started = std::chrono::steady_clock::now();
  std::vector<reliability::DriverProcess> drivers;
  for (int i = 0; i < kAgents; ++i) {
    const std::string agent = "agent" + std::to_string(i);
    drivers.push_back(
        reliability::start_driver({agent, std::to_string(kCommits), "c"}, home_.path(), agent));
    ASSERT_GT(drivers.back().pid, 0);
  }
  SettingsWatch watch;
  const std::vector<int> statuses = wait_watching_settings(drivers, watch);
  std::cout << kAgents << " hosts x " << kCommits << " commits took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms; settings.json read " << watch.reads << " times, " << watch.files.size()
            << " different files seen\n";

  EXPECT_EQ(watch.unreadable, std::vector<std::string>{});
  EXPECT_GE(watch.files.size(), 2u) << "no save happened while the reader was reading";

  for (int i = 0; i < kAgents; ++i) {
    const std::string agent = "agent" + std::to_string(i);
    SCOPED_TRACE(agent);
    const auto report = reliability::read_report(drivers[i]);
    EXPECT_EQ(statuses[i], 0) << reliability::describe_status(statuses[i]) << "\n"
                              << testing::read_file(drivers[i].out)
                              << testing::read_file(drivers[i].err);
    EXPECT_EQ(report.committed.size(), static_cast<std::size_t>(kCommits));
    // The seed commit, then the agent's own commits and nothing else.
    EXPECT_EQ(git({"-C", testing::path_text(seed_), "rev-list", "--count", "a-" + agent}),
              std::to_string(kCommits + 1));
    const auto subjects = lines_of(
        git({"-C", testing::path_text(seed_), "log", "--format=%s", "a-" + agent, "^main"}));
    for (const auto& message : report.committed) {
      EXPECT_EQ(std::count(subjects.begin(), subjects.end(), message), 1) << message;
    }
  }

  // One more sync per branch, as the next commit would run it, then the remote is at every tip.
  const SyncSettings before_final = load_sync_settings();
  EXPECT_EQ(sync_gate(before_final, now_timestamp()), SyncGate::Run)
      << sync_record_json(before_final);
  for (int i = 0; i < kAgents; ++i) {
    const std::string agent = "agent" + std::to_string(i);
    sync_after_commit("a-" + agent, agent_worktree_dir(agent));
    EXPECT_EQ(branch_tip(remote_, "a-" + agent), branch_tip(seed_, "a-" + agent)) << agent;
  }
  const SyncSettings after = load_sync_settings();
  EXPECT_EQ(after.consecutive_failures, 0u) << sync_record_json(after);
  EXPECT_EQ(after.state, SyncState::Enabled);

  for (const auto& repository : {seed_, remote_}) {
    auto checked = reliability::fsck(repository);
    EXPECT_EQ(checked.exit_code, 0) << repository << ":\n" << checked.out << checked.err;
  }
}

// Two hosts of the same agent, each recording `commits` payloads in the one worktree at once.
class SameAgentRace : public Concurrency {
 protected:
  struct Outcome {
    std::set<std::string> committed;  // every message a host reported committed
    std::size_t failures = 0;
    std::size_t timeouts = 0;           // failures at the time limit
    std::vector<std::string> subjects;  // of the agent's commits on its branch, newest first
    std::size_t other_message = 0;      // messages reported made that are not once on the branch
  };

  void SetUp() override {
    Concurrency::SetUp();
    auto worktree = ensure_worktree("quill");
    ASSERT_TRUE(worktree) << worktree.error().debug();
    worktree_ = *worktree;
  }

  Outcome race(int commits) {
    Outcome outcome;
    const std::vector<std::string> hosts{"left", "right"};
    std::vector<reliability::DriverProcess> drivers;
    for (const auto& host : hosts) {
      drivers.push_back(
          reliability::start_driver({"quill", std::to_string(commits), host}, home_.path(), host));
      if (drivers.back().pid <= 0) return outcome;
    }
    SettingsWatch watch;
    const std::vector<int> statuses = wait_watching_settings(drivers, watch);
    EXPECT_EQ(watch.unreadable, std::vector<std::string>{});

    for (std::size_t i = 0; i < drivers.size(); ++i) {
      SCOPED_TRACE(hosts[i]);
      const std::string printed = testing::read_file(drivers[i].out);
      const auto report = reliability::read_report(drivers[i]);
      EXPECT_EQ(report.committed.size() + report.failed.size(), static_cast<std::size_t>(commits))
          << printed << testing::read_file(drivers[i].err);
      EXPECT_EQ(report.failures.size(), report.failed.size()) << printed;
      EXPECT_TRUE(reliability::exited(statuses[i])) << reliability::describe_status(statuses[i]);
      EXPECT_EQ(reliability::exit_code(statuses[i]), report.failed.empty() ? 0 : 1);
      outcome.committed.insert(report.committed.begin(), report.committed.end());
      outcome.failures += report.failed.size();
      for (const auto& [message, error] : report.failures) {
        EXPECT_EQ(error.rfind("GitFailed(", 0), 0u) << message << ": " << error;
        if (error.find(" timed out") != std::string::npos) ++outcome.timeouts;
      }
    }
    outcome.subjects =
        lines_of(git({"-C", testing::path_text(seed_), "log", "--format=%s", "a-quill", "^main"}));
    // git reads a commit's message back from the worktree's COMMIT_EDITMSG, which the two hosts
    // share: only their taking turns keeps a commit from carrying the other's message.
    for (const auto& message : outcome.committed) {
      if (std::count(outcome.subjects.begin(), outcome.subjects.end(), message) != 1) {
        ++outcome.other_message;
      }
    }
    std::cout << outcome.committed.size() << " commits reported made, " << outcome.failures
              << " failed (" << outcome.timeouts << " at the time limit), "
              << outcome.subjects.size() << " on the branch, " << outcome.other_message
              << " reported messages not on it; sync record afterwards:\n"
              << sync_record_json(load_sync_settings()) << "\n";
    return outcome;
  }

  fs::path worktree_;
};

// The hosts take turns on the agent's lock; a sync rewrites the shared worktree only when the
// remote holds commits made elsewhere, so neither host's payload file, written just before its
// commit, is ever set aside by the other's sync. Before, about one commit in five failed with
// "pathspec 'payload-left.md' did not match any files" and left the file in the stash list.
TEST_F(SameAgentRace, NoHostFailsAndEveryCommitLandsOnTheBranchAndTheRemote) {
  const int each = rounds(25, 6);
  const Outcome outcome = race(each);
  EXPECT_EQ(outcome.failures, 0u);
  EXPECT_EQ(outcome.committed.size(), static_cast<std::size_t>(2 * each));
  EXPECT_EQ(outcome.subjects.size(), static_cast<std::size_t>(2 * each));
  EXPECT_EQ(branch_tip(remote_, "a-quill"), branch_tip(seed_, "a-quill"));
  EXPECT_EQ(git({"-C", testing::path_text(worktree_), "stash", "list"}), "");

  auto checked = reliability::fsck(seed_);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_FALSE(fs::exists(seed_ / "worktrees" / "quill" / "index.lock"));
  EXPECT_EQ(git({"-C", testing::path_text(worktree_), "status", "--porcelain"}), "");
}

// Without the agent's lock, this failed in about one run in ten: the sync's `git stash` of one
// host resets the shared worktree with `git reset --hard`, which resolves HEAD before the other
// host's commit lands and moves the branch back to it afterwards ("reset: moving to HEAD" in the
// branch's reflog), so a commit reported made was no longer on the branch; and a commit could
// carry the other host's message.
TEST_F(SameAgentRace, NoCommitReportedMadeIsLostOrCarriesAnotherMessage) {
  const Outcome outcome = race(rounds(40, 8));
  EXPECT_GE(outcome.subjects.size(), outcome.committed.size())
      << "the branch's moves back:\n"
      << git({"-C", testing::path_text(seed_), "reflog", "show", "--format=%H %gs",
              "--grep-reflog=reset", "a-quill"});
  EXPECT_EQ(outcome.other_message, 0u);
}

// A host holding the agent's lock (here orv_library_host, which takes it and waits to be
// killed).
class LockHolder {
 public:
  explicit LockHolder(const fs::path& lock) {
    const fs::path marker = dir_ / "holding";
    host_ = std::thread([this, lock, marker] {
      auto ran = platform::run_process(testing::library_host_request(
          {"hold-lock", testing::path_text(lock), testing::path_text(marker)}));
      (void)ran;
    });
    // The host writes its id once it holds the lock.
    for (int i = 0; i < 1000 && pid_ <= 0; ++i) {
      std::this_thread::sleep_for(10ms);
      std::ifstream in(marker);
      in >> pid_;
    }
  }
  ~LockHolder() { kill(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool holding() const { return pid_ > 0; }
  void kill() {
    if (pid_ > 0) testing::kill_process(pid_);
    pid_ = -1;
    if (host_.joinable()) host_.join();
  }

 private:
  testing::TempDir dir_;
  long pid_ = -1;
  std::thread host_;
};

TEST_F(SameAgentRace, AHostThatCannotHaveTheLockInTimeGetsGitFailedAndCommitsNothing) {
  fs::path lock = agent_worktree_dir("quill");
  lock += ".lock";
  LockHolder holder(lock);
  ASSERT_TRUE(holder.holding());
  const std::string before = branch_tip(seed_, "a-quill");
  testing::write_file(worktree_ / "late.md", "late\n");

  const auto start = std::chrono::steady_clock::now();
  auto refused = [] {
    // The wait covers all a live holder may still do (minutes); this holder never lets go.
    testing::ShortLockWaits short_wait(3s);
    return commit_agent_payload("quill", {"late.md"}, "too late");
  }();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug(),
            "GitFailed(\"another process is committing for agent quill\")");
  EXPECT_GE(waited, 3s);
  EXPECT_LT(waited, 30s);
  EXPECT_EQ(branch_tip(seed_, "a-quill"), before);
  EXPECT_EQ(testing::read_file(worktree_ / "late.md"), "late\n") << "the payload is left alone";

  // A holder that dies leaves nothing behind: the next commit goes through at once.
  holder.kill();
  const auto again = std::chrono::steady_clock::now();
  auto committed = commit_agent_payload("quill", {"late.md"}, "after the holder died");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
  EXPECT_EQ(git({"-C", testing::path_text(seed_), "log", "-1", "--format=%s", "a-quill"}),
            "after the holder died");
}

// One agent recorded from several threads of one host at once, each with a file of its own,
// through the call that writes and commits under the agent's lock, and through the commit of a
// file the thread has just written.
enum class Recording { kWriteAndCommit, kCommitWrittenFile };

class OneAgentManyThreads : public Concurrency, public ::testing::WithParamInterface<Recording> {};

TEST_P(OneAgentManyThreads, EveryCommitLandsNothingIsStashedAndNoCallFails) {
  constexpr int kThreads = 4;
  const int kEach = rounds(25, 4);
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string file = "thread-" + std::to_string(t) + ".md";
      for (int n = 0; n < kEach; ++n) {
        const std::string message = "t" + std::to_string(t) + "-" + std::to_string(n);
        Result<CommitOutcome, TrackedError> made = unexpected(TrackedError::git_unavailable());
        if (GetParam() == Recording::kWriteAndCommit) {
          made = commit_agent_files("quill", {{file, message + "\n"}}, message);
        } else {
          testing::write_file(*worktree / file, message + "\n");
          made = commit_agent_payload("quill", {file}, message, CommitOptions{});
        }
        if (!made) failures[t].push_back(message + ": " + made.error().debug());
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], std::vector<std::string>{}) << "thread " << t;
  }
  const auto subjects =
      lines_of(git({"-C", testing::path_text(seed_), "log", "--format=%s", "a-quill", "^main"}));
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(branch_tip(remote_, "a-quill"), branch_tip(seed_, "a-quill"));
  EXPECT_EQ(git({"-C", testing::path_text(*worktree), "stash", "list"}), "");
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(git({"-C", testing::path_text(remote_), "show",
                   "a-quill:thread-" + std::to_string(t) + ".md"}),
              "t" + std::to_string(t) + "-" + std::to_string(kEach - 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, OneAgentManyThreads,
                         ::testing::Values(Recording::kWriteAndCommit,
                                           Recording::kCommitWrittenFile),
                         [](const auto& info) {
                           return info.param == Recording::kWriteAndCommit ? "WriteAndCommit"
                                                                           : "CommitWrittenFile";
                         });

// A draft the agent keeps uncommitted in its worktree while its payloads are recorded and every
// sync has to replay onto a commit another machine pushed, with another agent of the home
// syncing at the same moment through the same seed and remote.
TEST_F(Concurrency, AnUncommittedDraftSurvivesFiftyRebasingSyncsBesideAnotherAgent) {
  auto quill = ensure_worktree("quill");
  ASSERT_TRUE(quill) << quill.error().debug();
  ASSERT_TRUE(commit_agent_files("quill", {{"notes.md", "start\n"}}, "start"));
  testing::write_file(*quill / "draft.md", "a draft, never committed\n");
  testing::write_file(*quill / "notes.md", "edited, not committed\n");

  // A commit whose local git overran its limit on a loaded machine (the README's "git hangs"
  // row: nothing staged stays staged) is made again, as a runtime would; that limit is not what
  // this test is about, but how often it was met is printed.
  std::atomic<int> timed_out_commits{0};
  const auto commit_with_retry = [&timed_out_commits](const std::string& agent,
                                                      const std::string& content,
                                                      const std::string& message) {
    auto made = commit_agent_files(agent, {{agent == "quill" ? "payload.md" : "w.md", content}},
                                   message, CommitOptions{});
    for (int attempt = 1;
         !made && made.error().debug() == "GitFailed(\"git timed out\")" && attempt < 3;
         ++attempt) {
      ++timed_out_commits;
      made = commit_agent_files(agent, {{agent == "quill" ? "payload.md" : "w.md", content}},
                                message, CommitOptions{});
    }
    return made;
  };

  std::atomic<bool> done{false};
  std::vector<std::string> wren_failures;
  std::thread wren([&] {
    for (int n = 0; !done; ++n) {
      // From the second round on, wren's syncs replay too.
      if (n > 0) {
        testing::push_from_another_clone(remote_, "a-wren", home_ / "wren-elsewhere",
                                         "w-" + std::to_string(n) + ".md", "w\n",
                                         "wren elsewhere " + std::to_string(n));
      }
      auto made = commit_with_retry("wren", std::to_string(n) + "\n", "wren " + std::to_string(n));
      if (!made)
        wren_failures.push_back("round " + std::to_string(n) + ": " + made.error().debug());
      auto draft = ensure_worktree("wren");
      if (draft) testing::write_file(*draft / "wren-draft.md", "wren's own draft\n");
    }
  });
  // Stops wren on every way out of the test, a failed assertion included (a thread left
  // running would end the whole program, and the failure's message with it).
  struct StopWren {
    std::atomic<bool>& done;
    std::thread& wren;
    ~StopWren() {
      done = true;
      if (wren.joinable()) wren.join();
    }
  } stop_wren{done, wren};
  for (int n = 0; n < rounds(50, 6); ++n) {
    testing::push_from_another_clone(remote_, "a-quill", home_ / "elsewhere",
                                     "other-" + std::to_string(n) + ".md", "x\n",
                                     "elsewhere " + std::to_string(n));
    auto made = commit_with_retry("quill", std::to_string(n) + "\n", "quill " + std::to_string(n));
    ASSERT_TRUE(made) << "the commit of round " << n << ": " << made.error().debug();
    EXPECT_TRUE(made->sync.succeeded()) << "round " << n << ": " << describe_sync(made->sync);
    ASSERT_EQ(testing::read_file(*quill / "draft.md"), "a draft, never committed\n") << n;
    ASSERT_EQ(testing::read_file(*quill / "notes.md"), "edited, not committed\n") << n;
    ASSERT_FALSE(fs::exists(*quill / "wren-draft.md")) << "another agent's file came in";
  }
  done = true;
  wren.join();
  std::cout << "commits made again after their local git timed out: " << timed_out_commits << "\n";
  EXPECT_EQ(wren_failures, std::vector<std::string>{});
  EXPECT_EQ(git({"-C", testing::path_text(*quill), "stash", "list"}), "");
  EXPECT_EQ(branch_tip(remote_, "a-quill"), branch_tip(seed_, "a-quill"));
}

// Hosts starting at the same moment in a home that has no seed repository yet. Each exit status
// is given with what the host printed.
std::vector<std::pair<int, std::string>> first_use_by_hosts(const testing::IsolatedHome& home,
                                                            int hosts) {
  std::vector<reliability::DriverProcess> drivers;
  for (int i = 0; i < hosts; ++i) {
    const std::string agent = "agent" + std::to_string(i);
    drivers.push_back(reliability::start_driver({agent, "0"}, home.path(), agent));
  }
  std::vector<std::pair<int, std::string>> outcomes;
  for (const auto& driver : drivers) {
    const int status = reliability::reap(driver);
    outcomes.emplace_back(status, testing::read_file(driver.out) + testing::read_file(driver.err));
  }
  return outcomes;
}

// Without the set-up lock, ensure_tracked_repo took a seed with a HEAD as made, so a host that
// looked between another's `git init` and its `update-ref` of main went on to add its worktree
// from a main that did not exist yet ("fatal: not a valid object name: 'main'"), two hosts that
// both started the bootstrap collided on the seed's config.lock, and one host's `worktree prune`
// deleted the worktree another was adding. Most runs of an optimised build failed.
TEST(FirstUse, HostsStartingAtOnceAllGetTheirWorktreeAndLeaveAWholeSeed) {
  testing::IsolatedHome home;
  for (const auto& [status, printed] : first_use_by_hosts(home, 8)) {
    EXPECT_EQ(status, 0) << reliability::describe_status(status) << "\n" << printed;
  }
  auto worktree = ensure_worktree("late");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  const fs::path seed = home / "home" / "psyches" / "tracked" / "seed";
  EXPECT_EQ(git({"-C", testing::path_text(seed), "rev-list", "--count", "main"}), "1");
  auto checked = reliability::fsck(seed);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
}

// Without the settings lock, record_sync_outcome read settings.json, changed the record and wrote
// it back with nothing held in between, so processes recording at the same moment overwrote each
// other's changes: typically about 50 of the 400 failures below remained counted. The same gap
// let a stale record overwrite a state another process had just set, as `sync disable` does.
TEST(SettingsUnderConcurrency,
     FailuresRecordedByManyProcessesAtOnceAreAllCountedAndAStateSetMeanwhileStays) {
  constexpr int kProcesses = 8;
  constexpr int kEach = 50;
  testing::IsolatedHome home;
  ASSERT_TRUE(testing::save_enabled_sync(testing::path_text(home / "remote.git")));
  std::vector<int> statuses(kProcesses, -1);
  std::vector<std::thread> recorders;
  for (int i = 0; i < kProcesses; ++i) {
    recorders.emplace_back([&statuses, i] {
      auto ran = platform::run_process(
          testing::library_host_request({"record-failures", std::to_string(kEach)}));
      statuses[i] = ran ? ran->exit_code : -1;
    });
  }
  // While the recorders are at it, as `orv-tracked sync disable` would.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (load_sync_settings().consecutive_failures < 20 &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  const bool declined = static_cast<bool>(
      update_sync_settings([](SyncSettings& r) { r.state = SyncState::Declined; }));
  for (auto& recorder : recorders)
    recorder.join();
  ASSERT_TRUE(declined);
  EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0));
  const SyncSettings after = load_sync_settings();
  EXPECT_EQ(after.consecutive_failures, static_cast<std::uint32_t>(kProcesses * kEach));
  EXPECT_EQ(after.state, SyncState::Declined) << "a recorder wrote back a stale state";
}

}  // namespace
}  // namespace orv
