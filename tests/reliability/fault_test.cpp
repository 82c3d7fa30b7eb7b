// Faults injected into a whole recording: git hanging at each step, git missing, git printing
// bytes that are not UTF-8, a damaged settings.json, a rebase left half done, index.lock files
// and a hostile global git configuration. Everything goes through ensure_worktree and
// commit_agent_payload against a real bare remote.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/durability.hpp"
#include "common/limits.hpp"
#include "common/sync/agent_record.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "reliability/fault_support.hpp"
#include "support/test_support.hpp"
#include "text/utf8.hpp"

namespace orv::reliability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::git;
using testing::read_file;
using testing::write_file;

// The library's time limits (see the documentation of run_git's callers): the add and the
// commit of a payload get half a second plus the allowance for their disk flushes, the sync's
// stash, fetch, rebase and push 30 seconds. The hang tests shorten the sync's limit, so that
// each waits 2 s instead of 30.
constexpr auto kLocalLimit =
    500ms + std::chrono::duration_cast<std::chrono::milliseconds>(detail::kFlushAllowance);
constexpr auto kNetworkLimit = 2s;
// An add or commit that overruns is tried once more, with limits::kBusyRetry more: a git that
// hangs holds the call for both tries.
constexpr std::chrono::milliseconds kBothTries =
    kLocalLimit + kLocalLimit +
    std::chrono::duration_cast<std::chrono::milliseconds>(limits::kBusyRetry);

// Runs the sync's commands with kNetworkLimit while it lives.
class ShortNetworkLimit {
 public:
  ShortNetworkLimit() {
    limits::network_limit_override() = std::chrono::nanoseconds(kNetworkLimit).count();
  }
  ~ShortNetworkLimit() { limits::network_limit_override() = limits::kNetwork.count(); }
  ShortNetworkLimit(const ShortNetworkLimit&) = delete;
  ShortNetworkLimit& operator=(const ShortNetworkLimit&) = delete;
};
// How long past its limit a stopped git may keep the call waiting, with the git runs before
// and after the one that hangs. Under Wine each of them goes through the git bridge and costs
// several times what it costs natively.
const std::chrono::seconds kGrace = testing::running_under_wine() ? 10s : 5s;

// The record that was stored when the push started, as the fake git saved it.
std::optional<SyncSettings> record_in(const fs::path& settings_copy) {
  if (!fs::exists(settings_copy)) return std::nullopt;
  auto document = nlohmann::json::parse(read_file(settings_copy), nullptr, false);
  if (document.is_discarded() || !document.contains("sync")) return std::nullopt;
  return parse_sync_record(document["sync"].dump());
}

// ---- git hanging at one step ----------------------------------------------------------------

enum class Hang {
  // The fake git itself waits on a child of its own.
  kFakeWithChild,
  // The real git runs, and waits on a clean filter (a child of its own) while it holds the
  // worktree's index.lock: git must be stopped in a way that lets it remove the lock.
  kGitHoldingIndexLock,
};

struct HangCase {
  const char* step;
  Hang how;
  std::chrono::milliseconds limit;
  bool commit_times_out;
  // The record the push found (nothing when no push ran) and the one left at the end.
  std::optional<std::uint32_t> failures_before_push;
  std::optional<std::string> reason_before_push;
  std::uint32_t failures_after;
  std::optional<std::string> reason_after;
  // The failure left on the agent's own record, for one that is the branch's alone.
  std::optional<std::string> agent_reason;
  bool reaches_remote;
};

const HangCase kHangCases[] = {
    // The payload commit itself fails; no sync runs.
    {"add", Hang::kGitHoldingIndexLock, kBothTries, true, std::nullopt, std::nullopt, 0,
     std::nullopt, std::nullopt, false},
    {"commit", Hang::kGitHoldingIndexLock, kBothTries, true, std::nullopt, std::nullopt, 0,
     std::nullopt, std::nullopt, false},
    // A fetch that times out is the remote's failure, recorded with its own reason; no push
    // follows (it would only time out too, and count the same outage twice). The fetch runs
    // when another machine pushed first; otherwise the look at the remote that stands in for
    // it is what hangs, with the same outcome, and the fetch is not tried after it.
    {"ls-remote", Hang::kFakeWithChild, kNetworkLimit, false, std::nullopt, std::nullopt, 1,
     "timeout", std::nullopt, false},
    {"fetch", Hang::kFakeWithChild, kNetworkLimit, false, std::nullopt, std::nullopt, 1, "timeout",
     std::nullopt, false},
    // The replay (run only when another machine pushed first) that times out is the branch's
    // failure: the agent's own record has it, the store-wide one stays clean, no push follows.
    {"commit-tree", Hang::kFakeWithChild, kNetworkLimit, false, std::nullopt, std::nullopt, 0,
     std::nullopt, "timeout", false},
    // The push's timeout is the outcome left in the record.
    {"push", Hang::kFakeWithChild, kNetworkLimit, false, 0, std::nullopt, 1, "timeout",
     std::nullopt, false},
};

void PrintTo(const HangCase& c, std::ostream* out) {
  *out << c.step;
}

class HangAtStep : public SyncedHome, public ::testing::WithParamInterface<HangCase> {
 protected:
  // A fake git that hangs at the case's step with a child of its own, and saves settings.json
  // as the push finds it.
  std::vector<testing::FakeRule> hanging_rules(const HangCase& c) const {
    const std::string save =
        testing::fake::copy_file(settings_file(), probes_ / "before-push.json");
    std::vector<std::string> hang = testing::fake::hang_with_grandchild(probes_ / "git.pids");
    if (std::string_view(c.step) == "push") hang.insert(hang.begin(), save);
    return {{c.step, hang},
            {"push", {save, testing::fake::run_real_git()}},
            {"", {testing::fake::run_real_git()}}};
  }

#ifndef _WIN32
  // A fake git that lets the real git hang at the case's step, holding the worktree's index.lock,
  // and saves settings.json as the push finds it.
  std::string fake_body(const HangCase& c) const {
    const std::string d = sh_quote(probes_.path().string());
    std::string actions = "[ \"$step\" = push ] && cp \"$ORV_HOME/settings.json\" " + d +
                          "/before-push.json\n"
                          "if [ \"$step\" = " +
                          std::string(c.step) + " ]; then\n  echo $$ > " + d + "/git.pid\n";
    // The commit re-reads a file whose times changed through the filter, with the lock held.
    if (std::string_view(c.step) == "commit") {
      actions +=
          "  touch -d '2001-01-01 00:00:00' " + sh_quote((worktree_ / "b.md").string()) + "\n";
    }
    // The seed's own attributes turn every filter off, whatever else asks for one: this run
    // alone finds the hang's in their place (the store's next use writes them back).
    actions += "  cp " + d + "/attributes " +
               sh_quote((tracked_dir() / "seed" / "info" / "attributes").string()) + "\n";
    actions += "  exec \"$REAL_GIT\" -c filter.hang.clean=" + d + "/hang-filter \"$@\"\n";
    actions += "fi\n";
    return fake_git_body(actions);
  }

  void write_hang_filter() const {
    const std::string d = sh_quote(probes_.path().string());
    write_file(probes_ / "attributes", "* filter=hang\n");
    const fs::path filter = probes_ / "hang-filter";
    write_file(filter, "#!/bin/sh\n[ -e " + sh_quote((git_dir() / "index.lock").string()) +
                           " ] && echo held > " + d + "/lock-held\nsleep 1000 &\necho $! > " + d +
                           "/child.pid\nwait\n");
    fs::permissions(filter, fs::perms::owner_all);
  }
#endif

  testing::TempDir probes_;
  ShortNetworkLimit short_limit_;
};

TEST_P(HangAtStep, TheCallReturnsSoonAfterTheLimitAndLeavesNothingBehind) {
  const HangCase& c = GetParam();
#ifdef _WIN32
  if (c.how == Hang::kGitHoldingIndexLock) {
    GTEST_SKIP() << "the hang is a shell-script clean filter of the real git; under Wine git is "
                    "the build machine's behind the bridge, whose filter and lock are Linux's";
  }
#endif
  commit_ok("a.md", "first");  // the remote has the branch, so the fetch has something to do
  ASSERT_EQ(remote_log(), "first\ninit: tracked seed\n");
  // The worktree is set aside only for a real rebase: another machine has pushed first.
  const bool elsewhere =
      std::string_view(c.step) == "commit-tree" || std::string_view(c.step) == "fetch";
  if (elsewhere) {
    testing::push_from_another_clone(remote_, "a-quill", home_ / "other", "other.md", "other\n",
                                     "elsewhere");
  }
  const std::string history =
      elsewhere ? "elsewhere\nfirst\ninit: tracked seed\n" : "first\ninit: tracked seed\n";
  const std::string settings_before = read_file(settings_file());
  std::optional<testing::FakeProgram> fake;
#ifndef _WIN32
  if (c.how == Hang::kGitHoldingIndexLock) {
    write_hang_filter();
    fake.emplace("git", fake_body(c));
  }
#endif
  if (c.how == Hang::kFakeWithChild) fake.emplace("git", hanging_rules(c));
  const auto start = std::chrono::steady_clock::now();
  auto committed = commit("b.md", "second");
  const double elapsed = seconds_since(start);
  fake.reset();

  const double limit = std::chrono::duration<double>(c.limit).count();
  EXPECT_GE(elapsed, limit) << "the fake never hung: the step was not reached";
  EXPECT_LT(elapsed, limit + std::chrono::duration<double>(kGrace).count());

  int hung = 0, child = 0;
  if (c.how == Hang::kFakeWithChild) {
    std::istringstream pids(read_file(probes_ / "git.pids"));
    pids >> child >> hung;
  } else {
    hung = read_pid(probes_ / "git.pid");
    child = read_pid(probes_ / "child.pid");
  }
  ASSERT_GT(hung, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::process_gone_soon(hung)) << "the hung git " << hung << " survived";
  EXPECT_TRUE(testing::process_gone_soon(child)) << "its child " << child << " survived";

  if (c.how == Hang::kGitHoldingIndexLock) {
    EXPECT_TRUE(fs::exists(probes_ / "lock-held")) << "git was not holding index.lock";
  }
  EXPECT_FALSE(fs::exists(git_dir() / "index.lock"));

  if (c.commit_times_out) {
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind(), TrackedError::Kind::GitFailed);
    // 0.5 s and the flushes' allowance, then 5 s more.
    const auto seconds = [](std::chrono::milliseconds limit) {
      char text[32];
      std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(limit).count());
      return std::string(text);
    };
    EXPECT_EQ(committed.error().text(),
              "git " + std::string(c.step) + " timed out (stopped after " + seconds(kLocalLimit) +
                  ", and again after " +
                  seconds(kLocalLimit + std::chrono::duration_cast<std::chrono::milliseconds>(
                                            limits::kBusyRetry)) +
                  "); the files are still uncommitted");
    EXPECT_EQ(committed.error().code(), ErrorCode::TimedOut);
    EXPECT_EQ(branch_log(), "first\ninit: tracked seed\n");
    EXPECT_FALSE(fs::exists(probes_ / "before-push.json")) << "a failed commit runs no sync";
    EXPECT_EQ(read_file(settings_file()), settings_before);
    // Nothing the stopped git left behind stands in the way of the next recording.
    commit_ok("b.md", "second, again");
    EXPECT_EQ(remote_log(), "second, again\nfirst\ninit: tracked seed\n");
    return;
  }

  ASSERT_TRUE(committed) << committed.error().debug();
  // A sync stopped before it moved the branch leaves it where the commit put it.
  EXPECT_EQ(branch_log(), "second\nfirst\ninit: tracked seed\n");
  EXPECT_EQ(detail::load_agent_sync_record("quill").last_failure_reason, c.agent_reason);
  auto before_push = record_in(probes_ / "before-push.json");
  if (c.failures_before_push) {
    ASSERT_TRUE(before_push) << "the push did not run";
    EXPECT_EQ(before_push->consecutive_failures, c.failures_before_push);
    EXPECT_EQ(before_push->last_failure_reason, c.reason_before_push);
  } else {
    EXPECT_FALSE(before_push) << "a push ran";
  }

  const SyncSettings after = load_sync_settings();
  EXPECT_EQ(after.state, SyncState::Enabled);
  EXPECT_EQ(after.consecutive_failures, c.failures_after);
  EXPECT_EQ(after.last_failure_reason, c.reason_after);
  if (c.failures_after > 0) {
    ASSERT_TRUE(after.last_failure_ts && after.next_retry_after_ts);
    EXPECT_EQ(*after.next_retry_after_ts, *add_seconds(*after.last_failure_ts, 60));
  }
  EXPECT_EQ(remote_log(), c.reaches_remote ? "second\n" + history : history);
}

INSTANTIATE_TEST_SUITE_P(Steps, HangAtStep, ::testing::ValuesIn(kHangCases), [](const auto& info) {
  std::string name(info.param.step);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// ---- git missing ----------------------------------------------------------------------------

TEST(GitMissing, EveryCallGivesGitUnavailableAtOnceWithOneWarningAndGitBackRecovers) {
  testing::IsolatedHome home;
  SyncSettings enabled;
  enabled.state = SyncState::Enabled;
  enabled.remote_url = testing::path_text(home / "remote.git");
  ASSERT_TRUE(save_sync_settings(enabled));

  const struct {
    const char* what;
    void (*prepare)(const fs::path& dir);
  } cases[] = {
      {"nothing called git on the search path", [](const fs::path&) {}},
#ifdef _WIN32
      {"a git.exe that is no program",
       [](const fs::path& dir) { write_file(dir / "git.exe", "not a program\n"); }},
      {"a directory called git.exe",
       [](const fs::path& dir) { fs::create_directory(dir / "git.exe"); }},
#else
      {"a git that is not executable",
       [](const fs::path& dir) {
         write_file(dir / "git", "#!/bin/sh\nexit 0\n");
         fs::permissions(dir / "git", fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"a directory called git", [](const fs::path& dir) { fs::create_directory(dir / "git"); }},
#endif
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    testing::TempDir bin;
    c.prepare(bin.path());
    testing::ScopedEnv path("PATH", testing::path_text(bin.path()));
    const auto start = std::chrono::steady_clock::now();
    const auto expect_unavailable = [&c](const auto& result, const char* call) {
      ASSERT_FALSE(result) << c.what << ": " << call;
      EXPECT_EQ(result.error().kind(), TrackedError::Kind::GitUnavailable)
          << c.what << ": " << call;
    };
    expect_unavailable(ensure_tracked_repo(), "ensure_tracked_repo");
    expect_unavailable(ensure_worktree("quill"), "ensure_worktree");
    expect_unavailable(commit_agent_payload("quill", {"a.md"}, "m"), "commit_agent_payload");
    expect_unavailable(commit_agent_files("quill", {{"a.md", "a\n"}}, "m"), "commit_agent_files");
    expect_unavailable(sync_agent_branch("quill"), "sync_agent_branch");
    expect_unavailable(ensure_worktree("quill"), "ensure_worktree again");
    EXPECT_LT(seconds_since(start), 2.0) << c.what;
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // No other test of this program meets a missing git, so the process-wide warning is ours.
  EXPECT_EQ(printed,
            "WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still "
            "functional)\n");
  EXPECT_EQ(load_sync_settings(), enabled) << "no sync ran, nothing was recorded";

  // With git back, the half-made home is finished and recordings work.
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  write_file(*worktree / "a.md", "back\n");
  auto committed = commit_agent_payload("quill", {"a.md"}, "git is back");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(git({"-C", testing::path_text(*worktree), "log", "--format=%s", "a-quill"}),
            "git is back\ninit: tracked seed");
}

// ---- git's standard error is not UTF-8 ------------------------------------------------------

using Utf8 = SyncedHome;

TEST_F(Utf8, APushFailureInBadBytesIsRecordedWithReplacementCharactersInValidJson) {
  // "café", two bytes that never occur in UTF-8, a sequence cut short, then valid text again.
  testing::FakeProgram fake("git",
                            {{"push",
                              {testing::fake::err("error: caf\xC3\xA9 \xFF\xFE \xE2\x82 done\n"),
                               testing::fake::exit_with(1)}},
                             {"", {testing::fake::run_real_git()}}});
  commit_ok("a.md", "first");
  const std::string expected = "nonzero: error: caf\u00e9 \uFFFD\uFFFD \uFFFD done";
  const SyncSettings record = load_sync_settings();
  EXPECT_EQ(record.last_failure_reason, expected);
  EXPECT_EQ(record.consecutive_failures, 1u);

  const std::string file = read_file(settings_file());
  EXPECT_TRUE(text::is_valid_utf8(file));
  auto document = nlohmann::json::parse(file, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << file;
  EXPECT_EQ(document["sync"]["last_failure_reason"], expected);
}

// ---- settings.json damaged ------------------------------------------------------------------

struct DamagedSettings {
  const char* name;
  // The file's bytes, given the JSON text of an enabled record that points at the remote.
  std::string (*bytes)(const std::string& enabled_record);
  bool file_reads;    // holds a readable JSON object
  bool record_reads;  // and its "sync" member reads as a record
};

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string with_sync(const std::string& before, const std::string& record) {
  return "{" + before + "\"sync\":" + record + "}";
}

// Far beyond any real settings file, yet small enough that each of the several reads of one
// recording (about 40 ms a MiB) keeps the test within seconds.
constexpr std::size_t kHuge = 16u << 20;

const DamagedSettings kDamagedSettings[] = {
    {"NotJson", [](const std::string&) { return std::string("sync: enabled\n"); }, false, false},
    {"CutMidway",
     [](const std::string& r) {
       const std::string whole = with_sync("", r);
       return whole.substr(0, whole.size() / 2);
     },
     false, false},
    {"NotUtf8", [](const std::string& r) { return with_sync("\"note\":\"caf\xE9\",", r); }, false,
     false},
    {"ByteOrderMark", [](const std::string& r) { return "\xEF\xBB\xBF" + with_sync("", r); }, false,
     false},
    {"NulAfterTheObject",
     [](const std::string& r) { return with_sync("", r) + std::string(1, '\0') + "junk"; }, false,
     false},
    {"ArraysNested100000Deep",
     [](const std::string& r) { return with_sync("\"deep\":" + nested_arrays(100000) + ",", r); },
     false, false},
    {"Unclosed100000Deep", [](const std::string&) { return std::string(100000, '['); }, false,
     false},
    {"HugeAndCut",
     [](const std::string& r) {
       const std::string whole = with_sync("\"note\":\"" + std::string(kHuge, 'x') + "\",", r);
       return whole.substr(0, whole.size() - 10);
     },
     false, false},
    {"SyncNotARecord",
     [](const std::string&) {
       return std::string(R"({"theme":"dark","sync":{"state":"enabled","remote_url":42}})");
     },
     true, false},
    {"HugeButValid",
     [](const std::string& r) {
       return with_sync("\"note\":\"" + std::string(kHuge, 'x') + "\",", r);
     },
     true, true},
};

void PrintTo(const DamagedSettings& c, std::ostream* out) {
  *out << c.name;
}

class Damaged : public SyncedHome, public ::testing::WithParamInterface<DamagedSettings> {};

TEST_P(Damaged, TheCommitSucceedsAndSyncsOnlyWhenTheRecordReads) {
  const DamagedSettings& c = GetParam();
  const std::string record = R"({"state":"enabled","remote_url":)" +
                             nlohmann::json(testing::path_text(remote_)).dump() + "}";
  const std::string bytes = c.bytes(record);
  write_file(settings_file(), bytes);

  commit_ok("a.md", "first");
  EXPECT_EQ(git({"-C", testing::path_text(worktree_), "log", "-1", "--format=%s"}), "first");

  const auto document = [this] {
    return nlohmann::ordered_json::parse(read_file(settings_file()), nullptr, false);
  };
  if (c.record_reads) {
    EXPECT_EQ(remote_log(), "first\ninit: tracked seed\n");
    EXPECT_EQ(load_sync_settings().consecutive_failures, 0u);
    // The sync's saves kept the other member, in its place.
    auto after = document();
    ASSERT_TRUE(after.is_object());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after.begin().key(), "note");
    EXPECT_EQ(after["note"].get_ref<const std::string&>().size(), kHuge);
    return;
  }

  // Read as the default record: sync off, so nothing was pushed and the file was not touched.
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_EQ(remote_log(), "");
  EXPECT_TRUE(read_file(settings_file()) == bytes) << "the damaged file was rewritten";

  // Enabling sync again saves over it: the other members survive only when the file read.
  enable_sync();
  auto after = document();
  ASSERT_TRUE(after.is_object());
  std::vector<std::string> keys;
  for (const auto& member : after.items())
    keys.push_back(member.key());
  const std::vector<std::string> expected_keys =
      c.file_reads ? std::vector<std::string>{"theme", "sync"} : std::vector<std::string>{"sync"};
  EXPECT_EQ(keys, expected_keys);
  commit_ok("b.md", "second");
  EXPECT_EQ(remote_log(), "second\nfirst\ninit: tracked seed\n");
}

INSTANTIATE_TEST_SUITE_P(Files, Damaged, ::testing::ValuesIn(kDamagedSettings),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- index.lock -----------------------------------------------------------------------------

using IndexLock = SyncedHome;

TEST_F(IndexLock, OnlyAnOldEmptyLockIsClearedBeforeTheCommit) {
  const struct {
    const char* what;
    std::string content;
    std::chrono::seconds age;
    bool cleared;
  } cases[] = {
      {"empty and two minutes old", "", 120s, true},
      {"empty and fresh", "", 0s, false},
      {"two minutes old but not empty", "x", 120s, false},
  };
  int committed_count = 0;
  for (const auto& c : cases) {
    const fs::path lock = git_dir() / "index.lock";
    write_file(lock, c.content);
    fs::last_write_time(lock, fs::file_time_type::clock::now() - c.age);
    const std::string message = std::string("with a lock ") + c.what;

    ::testing::internal::CaptureStderr();
    auto committed = commit("a.md", message);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    if (c.cleared) {
      ASSERT_TRUE(committed) << c.what << ": " << committed.error().debug();
      ++committed_count;
      EXPECT_FALSE(fs::exists(lock)) << c.what;
      EXPECT_NE(printed.find("removed stale index.lock"), std::string::npos) << printed;
      EXPECT_EQ(remote_log().substr(0, message.size() + 1), message + "\n") << c.what;
    } else {
      ASSERT_FALSE(committed) << c.what;
      EXPECT_EQ(committed.error().kind(), TrackedError::Kind::GitFailed) << c.what;
      EXPECT_NE(committed.error().text().find("index.lock"), std::string::npos)
          << committed.error().text();
      ASSERT_TRUE(fs::exists(lock)) << c.what;
      EXPECT_EQ(read_file(lock), c.content) << c.what;
      fs::remove(lock);
    }
  }
  EXPECT_EQ(git({"-C", testing::path_text(worktree_), "rev-list", "--count", "a-quill"}),
            std::to_string(committed_count + 1));
}

// A git killed together with its host (SIGKILL, a job closed on Windows) leaves its lock files;
// older than any run of the library can last, they are removed before the next commit.
TEST_F(IndexLock, LocksLeftByAGitKilledWithItsHostAreRecoveredWhenNoRunCanHoldThem) {
  const struct {
    const char* what;
    fs::path lock;
  } cases[] = {
      {"the worktree's index.lock, not empty", git_dir() / "index.lock"},
      {"the worktree's HEAD.lock", git_dir() / "HEAD.lock"},
      {"the branch's lock", seed() / "refs" / "heads" / "a-quill.lock"},
      {"the remote-tracking branch's lock",
       seed() / "refs" / "remotes" / "origin" / "a-quill.lock"},
      {"the seed's packed-refs.lock", seed() / "packed-refs.lock"},
      {"the seed's config.lock", seed() / "config.lock"},
      {"the shared stash list's lock", seed() / "refs" / "stash.lock"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.lock.parent_path());
    write_file(c.lock, "0123456789abcdef0123456789abcdef01234567\n");
    fs::last_write_time(c.lock, fs::file_time_type::clock::now() - 20min);
    const std::string message = "after a killed git " + std::to_string(++n);

    ::testing::internal::CaptureStderr();
    auto committed = commit("a.md", message);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(committed) << committed.error().debug();
    EXPECT_FALSE(fs::exists(c.lock));
    EXPECT_NE(
        printed.find("tracked: removed stale git lock " + git_path_string(c.lock) + " (20 min old"),
        std::string::npos)
        << printed;
    EXPECT_EQ(remote_log().substr(0, message.size() + 1), message + "\n");
  }

  // One a live run could still hold is left alone, and git says why it cannot go on.
  const fs::path recent = git_dir() / "index.lock";
  write_file(recent, "x");
  fs::last_write_time(recent, fs::file_time_type::clock::now() - 5min);
  auto refused = commit("a.md", "beside a live run");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("index.lock"), std::string::npos);
  EXPECT_TRUE(fs::exists(recent));
}

// ---- a rebase left half done ----------------------------------------------------------------

std::string git_in(const fs::path& worktree, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", testing::path_text(worktree)});
  return git(args);
}

// A commit on top of main (the seed) whose a.md holds `content`, as the branch "side".
void make_side_branch(const fs::path& worktree, const std::string& content) {
  const std::string w = testing::path_text(worktree);
  auto blob = testing::run_command({"git", "-C", w, "hash-object", "-w", "--stdin"}, content);
  ASSERT_EQ(blob.exit_code, 0) << blob.err;
  auto tree = testing::run_command({"git", "-C", w, "mktree"},
                                   "100644 blob " + blob.out.substr(0, 40) + "\ta.md\n");
  ASSERT_EQ(tree.exit_code, 0) << tree.err;
  const std::string commit =
      git_in(worktree, {"commit-tree", tree.out.substr(0, 40), "-p", "main", "-m", "side"});
  git_in(worktree, {"update-ref", "refs/heads/side", commit});
}

class InterruptedRebase : public SyncedHome {
 protected:
  std::string in_worktree(std::vector<std::string> args) { return git_in(worktree_, args); }
  // Whether HEAD is the branch itself, not a detached commit.
  std::string head_ref() {
    return testing::run_command(
               {"git", "-C", testing::path_text(worktree_), "symbolic-ref", "-q", "HEAD"})
        .out;
  }
};

// A replay git refuses part way (here, writing its tree) is the branch's failure, recorded with
// git's own text; the branch, HEAD and the worktree are as the commit left them, and the next
// sync settles the conflict in favour of the agent.
TEST_F(InterruptedRebase, AReplayGitRefusesLeavesTheBranchAndIsRecordedWithItsOwnText) {
  commit_ok("a.md", "first");
  // Elsewhere a.md is deleted; here it is changed: the agent's change wins when replayed.
  auto other = home_ / "other";
  const std::string o = testing::path_text(other);
  git({"clone", "-q", "-b", "a-quill", testing::path_text(remote_), o});
  git({"-C", o, "rm", "-q", "a.md"});
  git({"-C", o, "commit", "-q", "-m", "deleted elsewhere"});
  git({"-C", o, "push", "-q", "origin", "a-quill"});

  {
    testing::FakeProgram refuse(
        "git", {{"write-tree", {testing::fake::err("refused\n"), testing::fake::exit_with(1)}},
                {"", {testing::fake::run_real_git()}}});
    commit_ok("a.md", "changed here");
  }
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0u) << "the remote is not at fault";
  const auto own = detail::load_agent_sync_record("quill");
  EXPECT_EQ(own.consecutive_failures, 1u) << "counted once: no push follows a failed replay";
  EXPECT_EQ(own.last_failure_reason, "nonzero: refused");
  EXPECT_EQ(head_ref(), "refs/heads/a-quill\n");
  EXPECT_EQ(in_worktree({"log", "--format=%s", "a-quill"}),
            "changed here\nfirst\ninit: tracked seed");
  EXPECT_EQ(read_file(worktree_ / "a.md"), "changed here\n");

  // Past the agent's back-off, the next recording replays and settles the conflict.
  auto synced = sync_agent_branch("quill", SyncOptions{.ignore_backoff = true});
  ASSERT_TRUE(synced) << synced.error().debug();
  EXPECT_TRUE(synced->succeeded()) << synced->failure_reason;
  EXPECT_EQ(detail::load_agent_sync_record("quill").consecutive_failures, 0u);
  commit_ok("b.md", "third");
  EXPECT_EQ(in_worktree({"log", "--format=%s", "a-quill"}),
            "third\nchanged here\ndeleted elsewhere\nfirst\ninit: tracked seed");
  EXPECT_EQ(in_worktree({"show", "a-quill:a.md"}), "changed here");
}

struct LeftBehind {
  const char* name;
  // Leaves the worktree (whose branch holds "first") in the middle of a rebase.
  void (*interrupt)(const fs::path& worktree);
};

void PrintTo(const LeftBehind& c, std::ostream* out) {
  *out << c.name;
}

class InterruptedRebaseLeftBehind : public InterruptedRebase,
                                    public ::testing::WithParamInterface<LeftBehind> {};

const LeftBehind kLeftBehind[] = {
    // Stopped between two steps, as a rebase killed with its process leaves it: HEAD detached
    // at main, index and worktree clean.
    {"StoppedBetweenSteps",
     [](const fs::path& worktree) {
       testing::ScopedEnv editor("GIT_SEQUENCE_EDITOR", "sed -i 1ibreak");
       git_in(worktree, {"rebase", "-q", "-i", "main"});
     }},
    // Stopped on a conflict: a.md unmerged.
    {"StoppedOnAConflict",
     [](const fs::path& worktree) {
       make_side_branch(worktree, "side\n");
       auto rebase =
           testing::run_command({"git", "-C", testing::path_text(worktree), "rebase", "side"});
       ASSERT_NE(rebase.exit_code, 0) << "the rebase was meant to stop on a conflict";
     }},
};

TEST_P(InterruptedRebaseLeftBehind, TheNextCommitLandsOnTheBranchAndIsPushed) {
  commit_ok("a.md", "first");
  GetParam().interrupt(worktree_);
  ASSERT_TRUE(gitdir_rebase_in_progress(worktree_));
  ASSERT_NE(head_ref(), "refs/heads/a-quill\n") << "HEAD should be detached";

  commit_ok("a.md", "second");
  EXPECT_FALSE(gitdir_rebase_in_progress(worktree_));
  EXPECT_EQ(head_ref(), "refs/heads/a-quill\n");
  EXPECT_EQ(load_sync_settings().recovered_aborts, 1u);
  EXPECT_EQ(branch_log(), "second\nfirst\ninit: tracked seed\n");
  EXPECT_EQ(in_worktree({"show", "a-quill:a.md"}), "second");
  EXPECT_EQ(remote_log(), "second\nfirst\ninit: tracked seed\n");
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(States, InterruptedRebaseLeftBehind, ::testing::ValuesIn(kLeftBehind),
                         [](const auto& info) { return std::string(info.param.name); });

// settings.json belongs to more of the product than sync: a home that never used sync gets none
// for the count of rebases quit, nor its lock.
TEST(InterruptedRebaseWithoutSync, IsQuitWithoutMakingSettingsJson) {
  testing::IsolatedHome home;
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  ASSERT_TRUE(commit_agent_files("quill", {{"a.md", "first\n"}}, "first"));
  kLeftBehind[0].interrupt(*worktree);
  ASSERT_TRUE(gitdir_rebase_in_progress(*worktree));
  const fs::path settings = home / "home" / "settings.json";
  ASSERT_FALSE(fs::exists(settings)) << "the test needs a home without one";

  ASSERT_TRUE(commit_agent_files("quill", {{"a.md", "second\n"}}, "second"));
  EXPECT_FALSE(gitdir_rebase_in_progress(*worktree));
  EXPECT_EQ(git_in(*worktree, {"log", "--format=%s", "a-quill"}),
            "second\nfirst\ninit: tracked seed");
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_FALSE(fs::exists(home / "home" / "settings.json.lock"));
}

// ---- a hostile global git configuration -----------------------------------------------------

TEST(HostileConfig, TheSeedIsTheSameAndPayloadsAreCommittedUnsignedVerbatimAndSynced) {
  // The id every machine gets (tracked_repo_test pins it in a hermetic home).
  const std::string hermetic_seed = "684d092fe83804afab3fe7d213c3a595e423bec7";
  testing::IsolatedHome home;
  const fs::path remote = home / "remote.git";
  git({"init", "-q", "--bare", testing::path_text(remote)});
  // A signing program that leaves a trace and fails, a user who signs everything, strips
  // comment lines from messages, converts line endings, prefers another default branch and
  // another identity, and rebases on pull.
  const fs::path gpg = home / "gpg";
  write_file(gpg, "#!/bin/sh\ntouch " + sh_quote(script_path(home / "gpg-ran")) + "\nexit 1\n");
  testing::make_executable_for_git(gpg);
  const fs::path config = home / "hostile-gitconfig";
  write_file(config,
             "[user]\n\tname = Someone Else\n\temail = else@example.invalid\n"
             "[commit]\n\tgpgSign = true\n\tcleanup = strip\n[tag]\n\tgpgSign = true\n"
             "[gpg]\n\tprogram = " +
                 script_path(gpg) +
                 "\n[init]\n\tdefaultBranch = trunk\n"
                 "[core]\n\tautocrlf = true\n\tsafecrlf = true\n"
                 "[pull]\n\trebase = true\n[rebase]\n\tautoStash = true\n"
                 "[push]\n\tdefault = nothing\n[fetch]\n\tprune = true\n");
  testing::ScopedEnv global("GIT_CONFIG_GLOBAL", testing::path_text(config));

  ASSERT_TRUE(testing::save_enabled_sync(testing::path_text(remote)));
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  const std::string w = testing::path_text(*worktree);
  EXPECT_EQ(git({"-C", w, "rev-parse", "main"}), hermetic_seed);

  // Line endings of both kinds are stored exactly as written.
  const std::string mixed = "windows\r\nunix\n";
  write_file(*worktree / "a.md", mixed);
  // Lines that begin like comments are part of the message all the same.
  auto first = commit_agent_payload("quill", {"a.md"}, "#1 first\n# details");
  ASSERT_TRUE(first) << first.error().debug();
  const std::string body = git({"-C", w, "log", "-1", "--format=%B"});
  EXPECT_EQ(body.rfind("#1 first\n# details\n\nMachine: ", 0), 0u) << body;
  EXPECT_EQ(testing::run_command({"git", "-C", w, "cat-file", "blob", "HEAD:a.md"}).out, mixed);

  // Another machine pushes, so that the next sync replays a commit of ours onto its own.
  {
    testing::ScopedEnv plain("GIT_CONFIG_GLOBAL", testing::path_text(home / "gitconfig"));
    const fs::path other = home / "other";
    const std::string o = testing::path_text(other);
    git({"clone", "-q", "-b", "a-quill", testing::path_text(remote), o});
    write_file(other / "c.md", "elsewhere\n");
    git({"-C", o, "add", "c.md"});
    git({"-C", o, "commit", "-q", "-m", "elsewhere"});
    git({"-C", o, "push", "-q", "origin", "a-quill"});
  }

  write_file(*worktree / "b.md", "second\n");
  auto second = commit_agent_payload("quill", {"b.md"}, "#2 second");
  ASSERT_TRUE(second) << second.error().debug();
  const std::string replayed =
      git({"-C", testing::path_text(remote), "log", "-1", "--format=%B", "a-quill"});
  EXPECT_EQ(replayed.rfind("#2 second\n\nMachine: ", 0), 0u) << replayed;
  const SyncSettings record = load_sync_settings();
  EXPECT_EQ(record.consecutive_failures, 0u) << record.last_failure_reason.value_or("");
  EXPECT_EQ(git({"-C", testing::path_text(remote), "log", "--format=%s", "a-quill"}),
            "#2 second\nelsewhere\n#1 first # details\ninit: tracked seed");
  for (const char* commit : {"a-quill", "a-quill~2"}) {
    const std::string object = git({"-C", w, "cat-file", "commit", commit});
    EXPECT_EQ(object.find("gpgsig"), std::string::npos) << object;
  }
  EXPECT_FALSE(fs::exists(home / "gpg-ran"));
}

}  // namespace
}  // namespace orv::reliability
