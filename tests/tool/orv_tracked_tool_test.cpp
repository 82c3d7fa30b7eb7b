// orv-tracked driven as a person or a script would: the built binary in a child process, with a
// home of its own and a bare repository as the remote.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::git;
using testing::path_text;
using testing::read_file;
using testing::write_file;

constexpr const char* kInvalidId = R"(orv-tracked: invalid id: "a b" (must match [A-Za-z0-9_-]+))";

// Named at build time; resolved before any test changes the current directory (under Wine a path
// without a drive is on the current drive).
const std::string kTool = path_text(fs::absolute(platform::path_from_utf8(ORV_TRACKED_EXE)));

class Tool : public ::testing::Test {
 protected:
  // The tool stamps each commit with the project it runs in, and warns when that is not a git
  // repository: it runs in a project of the test's own, wherever the test itself was started.
  void SetUp() override {
    git({"init", "-q", "--bare", remote_url()});
    git({"init", "-q", path_text(project_)});
    git({"-C", path_text(project_), "commit", "-q", "--allow-empty", "-m", "project start"});
    previous_cwd_ = fs::current_path();
    fs::current_path(project_);
  }
  void TearDown() override { fs::current_path(previous_cwd_); }

  CommandResult run(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return testing::run_command(args);
  }
  // Runs a command that must succeed and returns its standard output.
  std::string ok(const std::vector<std::string>& args) {
    CommandResult result = run(args);
    EXPECT_EQ(result.exit_code, 0) << (args.empty() ? "" : args.front()) << ": " << result.err;
    return result.out;
  }

  fs::path home() const { return home_ / "home"; }
  fs::path worktree(const std::string& id) const {
    return home() / "psyches" / "tracked" / "agents" / id;
  }
  fs::path settings_file() const { return home() / "settings.json"; }
  // The remote as a URL: forward slashes, which git prints back as given on every platform.
  std::string remote_url() const { return git_path_string(remote_); }

  // Writes a file into the agent's worktree and commits it through the tool.
  void commit(const std::string& id, const std::string& name, const std::string& message) {
    ok({"ensure", id});
    write_file(worktree(id) / name, message + "\n");
    ok({"commit", id, "-m", message, "--", name});
  }
  std::string short_id(const std::string& id) {
    return git({"-C", path_text(worktree(id)), "rev-parse", "--short", "HEAD"});
  }
  std::string remote_subjects(const std::string& branch) {
    auto log = testing::run_command({"git", "-C", remote_url(), "log", "--format=%s", branch});
    return log.exit_code == 0 ? log.out : std::string();
  }
  static void save(const SyncSettings& record) { ASSERT_TRUE(save_sync_settings(record)); }

  testing::IsolatedHome home_;
  fs::path remote_ = home_ / "remote.git";
  fs::path project_ = home_ / "project";
  fs::path previous_cwd_;
};

// The line of the human status that shows one field.
std::string status_line(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name + ":")) return line;
  }
  return "";
}

TEST_F(Tool, HomeAndEnsurePrintTheirPaths) {
  EXPECT_EQ(ok({"home"}), path_text(home()) + "\n");
  EXPECT_TRUE(fs::is_directory(home()));

  EXPECT_EQ(ok({"ensure", "quill"}), path_text(worktree("quill")) + "\n");
  EXPECT_EQ(git({"-C", path_text(worktree("quill")), "symbolic-ref", "--short", "HEAD"}),
            "a-quill");
  EXPECT_EQ(ok({"ensure", "quill"}), path_text(worktree("quill")) + "\n") << "a second time";
}

TEST_F(Tool, TextOutsideAsciiPassesThroughUnchanged) {
  // On Windows the C runtime's argv and path::string() go through the ANSI code page, and
  // standard output in text mode writes CR LF: none of it may show.
  // Built from UTF-8 through the library: a narrow literal would go through the code page too.
  const fs::path home = home_.path() / platform::path_from_utf8("h\xC3\xB6me \xE2\x98\x83");
  testing::ScopedEnv env("ORV_HOME", path_text(home));
  EXPECT_EQ(ok({"home"}), path_text(home) + "\n");
  EXPECT_EQ(ok({"ensure", "quill"}),
            path_text(home / "psyches" / "tracked" / "agents" / "quill") + "\n");
  const fs::path note = home / "psyches" / "tracked" / "agents" / "quill" /
                        platform::path_from_utf8("n\xC3\xB6te.md");
  write_file(note, "x\n");
  const std::string message = "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80";
  ok({"commit", "quill", "-m", message, "n\xC3\xB6te.md"});
  const std::string w = path_text(note.parent_path());
  EXPECT_EQ(git({"-C", w, "log", "-1", "--format=%s"}), message);
  EXPECT_EQ(
      git({"-C", w, "-c", "core.quotePath=false", "show", "--name-only", "--format=", "HEAD"}),
      "n\xC3\xB6te.md");
}

TEST_F(Tool, VersionAndHelpGoToStandardOutput) {
  EXPECT_EQ(ok({"--version"}), std::string("orv-tracked ") + ORV_TRACKED_VERSION + "\n");
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  } cases[] = {
      {{"--help"},
       {"Usage: orv-tracked [OPTIONS] SUBCOMMAND", "home", "ensure", "commit", "sync", "agents",
        "Exit status: 0 success; 1 the operation failed; 2 usage error; 3 broken environment",
#ifdef _WIN32
        "The home directory is %ORV_HOME%, else %LOCALAPPDATA%\\orv, else\n"
        "%USERPROFILE%\\AppData\\Local\\orv."
#else
        "The home directory is $ORV_HOME, else $XDG_DATA_HOME/orv, else $HOME/.local/share/orv."
#endif
       }},
      {{"-h"}, {"Usage: orv-tracked [OPTIONS] SUBCOMMAND"}},
      {{"commit", "--help"}, {"Usage: orv-tracked commit [OPTIONS] AGENT PATH...", "--message"}},
      {{"sync", "--help"}, {"Usage: orv-tracked sync [OPTIONS] SUBCOMMAND", "status", "now"}},
      {{"sync", "status", "--help"},
       {"Usage: orv-tracked sync status [OPTIONS]", "scheme://user:password@host", "***",
        "password included"}},
  };
  for (const auto& c : cases) {
    const std::string out = ok(c.args);
    for (const auto& text : c.shown) {
      EXPECT_NE(out.find(text), std::string::npos) << c.args.front() << ": " << text << "\n" << out;
    }
  }
  EXPECT_FALSE(fs::exists(home())) << "help touches nothing";
}

TEST_F(Tool, UsageErrorsExit2WithTheMessageAndTheUsageOnStandardError) {
  const struct {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
  } cases[] = {
      {{}, "A subcommand is required", "orv-tracked [OPTIONS] SUBCOMMAND"},
      {{"bogus"}, "unknown command: bogus", "orv-tracked [OPTIONS] SUBCOMMAND"},
      {{"--bogus"}, "unknown option: --bogus", "orv-tracked [OPTIONS] SUBCOMMAND"},
      {{"home", "extra"}, "not expected: extra", "orv-tracked home [OPTIONS]"},
      {{"ensure"}, "AGENT is required", "orv-tracked ensure [OPTIONS] AGENT"},
      {{"ensure", "quill", "wren"}, "not expected: wren", "orv-tracked ensure [OPTIONS] AGENT"},
      {{"commit", "quill"}, "PATH is required", "orv-tracked commit [OPTIONS] AGENT PATH..."},
      {{"commit", "quill", "-A"},
       "unknown option: -A (an argument that begins with '-' goes after --)",
       "orv-tracked commit [OPTIONS] AGENT PATH..."},
      {{"commit", "quill", "a.md", "-m"},
       "--message",
       "orv-tracked commit [OPTIONS] AGENT PATH..."},
      {{"commit", "quill", "-m", "a", "-m", "b", "a.md"},
       "--message",
       "orv-tracked commit [OPTIONS] AGENT PATH..."},
      {{"sync"}, "A subcommand is required", "orv-tracked sync [OPTIONS] SUBCOMMAND"},
      {{"sync", "push"}, "unknown command: push", "orv-tracked sync [OPTIONS] SUBCOMMAND"},
      {{"sync", "status", "--yaml"}, "unknown option: --yaml", "orv-tracked sync status [OPTIONS]"},
      {{"sync", "enable"}, "URL is required", "orv-tracked sync enable [OPTIONS] URL"},
      {{"sync", "enable", "a", "b"}, "not expected: b", "orv-tracked sync enable [OPTIONS] URL"},
      {{"sync", "disable", "now"}, "not expected: now", "orv-tracked sync disable [OPTIONS]"},
      {{"sync", "now"}, "AGENT is required", "orv-tracked sync now [OPTIONS] AGENT"},
      {{"agents", "--all"}, "unknown option: --all", "orv-tracked agents [OPTIONS]"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args)
      shown += " " + a;
    CommandResult result = run(c.args);
    EXPECT_EQ(result.exit_code, 2) << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_TRUE(result.err.starts_with("orv-tracked: ")) << shown << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << shown << "\n" << result.err;
    EXPECT_NE(result.err.find("\nUsage: " + c.usage + "\n"), std::string::npos) << shown << "\n"
                                                                                << result.err;
  }
  EXPECT_FALSE(fs::exists(home())) << "a usage error touches nothing";
}

TEST_F(Tool, AnInvalidIdFailsWithTheLibrarysMessage) {
  const std::vector<std::vector<std::string>> commands = {
      {"ensure", "a b"}, {"commit", "a b", "x.md"}, {"sync", "now", "a b"}};
  for (const auto& args : commands) {
    CommandResult result = run(args);
    EXPECT_EQ(result.exit_code, 1) << args.front();
    EXPECT_EQ(result.err, std::string(kInvalidId) + "\n") << args.front();
    EXPECT_EQ(result.out, "") << args.front();
  }
  EXPECT_FALSE(fs::exists(worktree("a b")));
}

TEST_F(Tool, CommitPassesPathsAndMessagesThroughUnchanged) {
  // Every file exists in each worktree, so a path taken for an option, or an option taken
  // for a path, shows in what was committed.
  const std::vector<std::string> files = {"-A", "-m", "--", "home", "sync", "other.md"};
  const struct {
    std::vector<std::string> args;  // after "commit <id>"
    std::string message;
    std::string committed;  // git show --name-only, sorted by git
  } cases[] = {
      {{"-m", "-dash message", "--", "-A"}, "-dash message", "-A"},
      {{"--message=--", "--", "--"}, "--", "--"},
      {{"-m", "--", "--", "-m", "-A"}, "--", "-A\n-m"},
      {{"-m", "first line\n\n  indented body", "home", "sync"},
       "first line\n\n  indented body",
       "home\nsync"},
      {{"other.md", "-m", "after the paths"}, "after the paths", "other.md"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "case" + std::to_string(n++);
    ok({"ensure", id});
    for (const auto& name : files)
      write_file(worktree(id) / name, name + "\n");
    std::vector<std::string> args = {"commit", id};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ok(args);
    const std::string w = path_text(worktree(id));
    EXPECT_EQ(git({"-C", w, "show", "--name-only", "--format=", "HEAD"}), c.committed) << id;
    const std::string body = git({"-C", w, "log", "-1", "--format=%B"});
    EXPECT_TRUE(body.starts_with(c.message + "\n\nMachine: ")) << id << ":\n" << body;
  }
}

TEST_F(Tool, ACommitThatGitRefusesExits1WithGitsMessage) {
  ok({"ensure", "quill"});
  CommandResult result = run({"commit", "quill", "missing.md"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "orv-tracked: git failed: fatal: pathspec 'missing.md' did not match any files\n");
}

TEST_F(Tool, StatusPrintsTheStoredRecordAsJsonOrForPeople) {
  EXPECT_EQ(ok({"sync", "status", "--json"}), sync_record_json(SyncSettings{}) + "\n");
  const std::string fresh = ok({"sync", "status"});
  EXPECT_EQ(status_line(fresh, "state"), "state:                unset");
  EXPECT_EQ(status_line(fresh, "remote_url"), "remote_url:           -");
  EXPECT_EQ(status_line(fresh, "next_retry_after_ts"), "next_retry_after_ts:  -");

  SyncSettings record;
  record.state = SyncState::Enabled;
  record.remote_url = "https://agent:s3cret@example.invalid/memory.git";
  record.last_failure_ts = "2000-01-01T00:00:00Z";
  record.next_retry_after_ts = "9999-12-31T23:59:59Z";
  record.consecutive_failures = 6;
  save(record);
  EXPECT_EQ(ok({"sync", "status", "--json"}), sync_record_json(record) + "\n");
  const std::string status = ok({"sync", "status"});
  EXPECT_EQ(status.find("s3cret"), std::string::npos) << status;
  EXPECT_EQ(status_line(status, "remote_url"),
            "remote_url:           https://agent:***@example.invalid/memory.git");
  EXPECT_EQ(status_line(status, "consecutive_failures"), "consecutive_failures: 6");
  EXPECT_TRUE(std::regex_match(
      status_line(status, "last_failure_ts"),
      std::regex(R"(last_failure_ts: +2000-01-01T00:00:00Z \(\d+d( \d+h)? ago\))")))
      << status;
  EXPECT_TRUE(std::regex_match(
      status_line(status, "next_retry_after_ts"),
      std::regex(R"(next_retry_after_ts: +9999-12-31T23:59:59Z \(in \d+d( \d+h)?\))")))
      << status;
}

TEST_F(Tool, EnableAndDisableChangeTheirFieldsAndKeepTheRest) {
  SyncSettings record;
  record.state = SyncState::Failing;
  record.remote_url = "https://old.invalid/r.git";
  record.last_prompted_ts = "2024-01-01T00:00:00Z";
  record.remind_after_ts = "2024-01-02T00:00:00Z";
  record.acked_ts = "2024-01-03T00:00:00Z";
  record.consecutive_failures = 3;
  record.recovered_aborts = 2;
  record.last_failure_ts = "2024-01-04T00:00:00Z";
  record.last_failure_reason = "remote-404";
  record.next_retry_after_ts = "2024-01-04T00:15:00Z";
  fs::create_directories(home());
  write_file(settings_file(),
             "{\"before\": 1, \"sync\": " + sync_record_json(record) + ", \"after\": [true]}");

  ok({"sync", "enable", "--", "-u:p@h"});
  SyncSettings expected = record;
  expected.state = SyncState::Enabled;
  expected.remote_url = "-u:p@h";
  EXPECT_EQ(load_sync_settings(), expected);

  ok({"sync", "disable"});
  expected.state = SyncState::Declined;
  EXPECT_EQ(load_sync_settings(), expected);
  // The other members of settings.json stay, in their places.
  const auto file = nlohmann::ordered_json::parse(read_file(settings_file()));
  EXPECT_EQ(file,
            nlohmann::ordered_json::parse(R"({"before": 1, "sync": )" + sync_record_json(expected) +
                                          R"(, "after": [true]})"));
  std::vector<std::string> members;
  for (const auto& member : file.items())
    members.push_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"before", "sync", "after"}));
}

TEST_F(Tool, EnablingAnotherUrlWarnsThatTheExistingOriginStays) {
  ok({"sync", "enable", remote_url()});
  ok({"ensure", "quill"});
  CommandResult result = run({"sync", "enable", "https://u:pw@elsewhere.invalid/r.git"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.err.starts_with("orv-tracked: warning: the store's remote origin stays " +
                                     remote_url() + " "))
      << result.err;
  EXPECT_EQ(load_sync_settings().remote_url, "https://u:pw@elsewhere.invalid/r.git");
  result = run({"sync", "enable", remote_url()});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "") << "the same URL again: no warning";
}

TEST_F(Tool, SyncNowPushesTheBranch) {
  commit("quill", "a.md", "before sync was enabled");
  EXPECT_EQ(remote_subjects("a-quill"), "");

  ok({"sync", "enable", remote_url()});
  CommandResult synced = run({"sync", "now", "quill"});
  EXPECT_EQ(synced.exit_code, 0) << synced.err;
  EXPECT_EQ(synced.out, "");
  EXPECT_EQ(synced.err, "");
  EXPECT_EQ(remote_subjects("a-quill"), "before sync was enabled\ninit: tracked seed\n");
  const SyncSettings record = load_sync_settings();
  EXPECT_EQ(record.state, SyncState::Enabled);
  EXPECT_EQ(record.last_failure_ts, std::nullopt);
}

TEST_F(Tool, SyncNowSaysWhyTheGateStopsItAndRunsNoSync) {
  SyncSettings backing_off;
  backing_off.state = SyncState::Enabled;
  backing_off.remote_url = remote_url();
  backing_off.next_retry_after_ts = "9999-12-31T23:59:59Z";
  SyncSettings declined = backing_off;
  declined.state = SyncState::Declined;
  declined.next_retry_after_ts.reset();
  const struct {
    std::optional<SyncSettings> record;
    std::string message;
  } cases[] = {
      {std::nullopt, "orv-tracked: sync is not enabled (state: unset)\n"},
      {declined, "orv-tracked: sync is not enabled (state: declined)\n"},
      {backing_off, "orv-tracked: backing off until 9999-12-31T23:59:59Z (in "},
  };
  for (const auto& c : cases) {
    if (c.record) save(*c.record);
    const std::string before = read_file(settings_file());
    CommandResult result = run({"sync", "now", "quill"});
    EXPECT_EQ(result.exit_code, 1) << c.message;
    EXPECT_TRUE(result.err.starts_with(c.message)) << result.err;
    EXPECT_EQ(read_file(settings_file()), before) << c.message;
    EXPECT_EQ(remote_subjects("a-quill"), "") << c.message;
  }
}

TEST_F(Tool, AFailingSyncIsReportedCountedAndBacksOff) {
  const std::string missing = git_path_string(home_ / "missing.git");
  ok({"sync", "enable", missing});
  ok({"ensure", "quill"});

  CommandResult first = run({"sync", "now", "quill"});
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(first.out, "");
  const std::string reason = "orv-tracked: sync failed: nonzero: fatal: '" + missing +
                             "' does not appear to be a git repository\n";
  EXPECT_TRUE(first.err.starts_with(reason)) << first.err;
  const SyncSettings record = load_sync_settings();
  ASSERT_TRUE(record.last_failure_ts && record.next_retry_after_ts);
  EXPECT_EQ(record.consecutive_failures, 1u);
  EXPECT_EQ(*record.next_retry_after_ts, add_seconds(*record.last_failure_ts, 60));
  const std::string retry = *record.next_retry_after_ts;
  EXPECT_TRUE(std::regex_search(first.err, std::regex("\norv-tracked: backing off until " + retry +
                                                      R"( \(in (1m|\d+s)\)\n$)")))
      << first.err;

  const std::string status = ok({"sync", "status"});
  EXPECT_EQ(status_line(status, "state"), "state:                enabled");
  EXPECT_EQ(status_line(status, "consecutive_failures"), "consecutive_failures: 1");
  EXPECT_TRUE(
      std::regex_match(status_line(status, "next_retry_after_ts"),
                       std::regex("next_retry_after_ts:  " + retry + R"( \(in (1m|\d+s)\))")))
      << status;

  // Within the back-off nothing runs and nothing more is counted.
  CommandResult second = run({"sync", "now", "quill"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(second.err.starts_with("orv-tracked: backing off until " + retry + " (in "))
      << second.err;
  EXPECT_EQ(load_sync_settings(), record);
}

TEST_F(Tool, ACommitWhoseSyncFailsSucceedsWithAWarning) {
  const std::string missing = git_path_string(home_ / "missing.git");
  ok({"sync", "enable", missing});
  ok({"ensure", "quill"});
  write_file(worktree("quill") / "a.md", "a\n");
  CommandResult result = run({"commit", "quill", "-m", "kept", "a.md"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.err.starts_with("orv-tracked: warning: sync failed: nonzero: fatal: '" +
                                     missing + "' does not appear to be a git repository"))
      << result.err;
  EXPECT_EQ(git({"-C", path_text(worktree("quill")), "log", "-1", "--format=%s"}), "kept");
}

TEST_F(Tool, AgentsListsWorktreesAndWhatTheRemoteLacks) {
  EXPECT_EQ(ok({"agents"}), "") << "no agents: nothing";

  ok({"ensure", "wren"});
  commit("quill", "a.md", "first");
  // Not agents' worktrees: a stray file, a directory without .git, an invalid id.
  const fs::path agents = home() / "psyches" / "tracked" / "agents";
  write_file(agents / "stray", "");
  fs::create_directories(agents / "empty");
  fs::create_directories(agents / "not valid");
  write_file(agents / "not valid" / ".git", "gitdir: nowhere\n");

  EXPECT_EQ(ok({"agents"}), "quill  a-quill  " + short_id("quill") +
                                "  first               never pushed\n"
                                "wren   a-wren   " +
                                short_id("wren") + "  init: tracked seed  never pushed\n");

  ok({"sync", "enable", remote_url()});
  ok({"sync", "now", "quill"});
  EXPECT_EQ(ok({"agents"}), "quill  a-quill  " + short_id("quill") +
                                "  first               0 unpushed\n"
                                "wren   a-wren   " +
                                short_id("wren") + "  init: tracked seed  never pushed\n");

  ok({"sync", "disable"});
  commit("quill", "b.md", "second");
  commit("quill", "c.md", "third");
  EXPECT_EQ(ok({"agents"}), "quill  a-quill  " + short_id("quill") +
                                "  third               2 unpushed\n"
                                "wren   a-wren   " +
                                short_id("wren") + "  init: tracked seed  never pushed\n");
}

TEST_F(Tool, ABrokenEnvironmentExits3WithTheMessage) {
  write_file(home_ / "file", "");
  testing::ScopedEnv broken("ORV_HOME", path_text(home_ / "file" / "home"));
  const std::vector<std::vector<std::string>> commands = {{"home"},
                                                          {"ensure", "quill"},
                                                          {"commit", "quill", "a.md"},
                                                          {"sync", "status"},
                                                          {"sync", "enable", "/r.git"},
                                                          {"sync", "disable"},
                                                          {"sync", "now", "quill"},
                                                          {"agents"}};
  for (const auto& args : commands) {
    CommandResult result = run(args);
    EXPECT_EQ(result.exit_code, 3) << args.front();
    EXPECT_EQ(result.out, "") << args.front();
#ifdef _WIN32
    // In the system's own words, which depend on its language.
    EXPECT_TRUE(result.err.starts_with("orv-tracked: Failed to create ORV_HOME directory: "))
        << args.front() << ": " << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
#else
    EXPECT_EQ(result.err, "orv-tracked: Failed to create ORV_HOME directory: Not a directory\n")
        << args.front();
#endif
  }
}

}  // namespace
}  // namespace orv
