// orv-tracked driven as a person or a script would: the built binary in a child process, with a
// home of its own and a bare repository as the remote.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/sync/agent_record.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/status.hpp"
#include "orv/tracked.hpp"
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
  fs::path seed() const { return home() / "psyches" / "tracked" / "seed"; }
  std::string origin_url() {
    return git({"-C", path_text(seed()), "config", "--get", "remote.origin.url"});
  }

#ifndef _WIN32
  // Runs the tool with its standard output on a pseudo-terminal, where a person would read it.
  // Standard error is discarded.
  CommandResult run_on_terminal(const std::vector<std::string>& args) {
    CommandResult result;
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
      return result;
    }
    // Opened here, not by the child: reading the terminal's side before any process holds
    // the other end would end at once.
    const int screen = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, screen, STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words = {ORV_TRACKED_EXE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, ORV_TRACKED_EXE, &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(screen);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot run the tool: " << std::strerror(spawned);
      ::close(terminal);
      return result;
    }
    // Until the tool's end of the terminal is closed (EIO).
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(terminal, buffer, sizeof buffer);
      if (n > 0) {
        result.out.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(terminal);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The terminal ends each line with a carriage return as well.
    std::erase(result.out, '\r');
    return result;
  }
#endif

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
  static void save(const SyncSettings& record) {
    ASSERT_TRUE(save_sync_settings(record));
  }

  testing::IsolatedHome home_;
  fs::path remote_ = home_ / "remote.git";
  fs::path project_ = home_ / "project";
  fs::path previous_cwd_;
};

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& member : object.items())
    names.push_back(member.key());
  return names;
}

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

TEST_F(Tool, AHomeDeeperThan260CharactersWorksAndIsShownAsGiven) {
  // Windows' old limit: the system gets the extended-length form ("\\?\C:\..."), git gets
  // core.longpaths, and neither form of the path reaches what the tool prints but the one given.
  fs::path home = home_.path();
  while (path_text(home).size() < 280)
    home /= platform::path_from_utf8("a-profile-directory-n\xC3\xA4med-at-length");
  testing::ScopedEnv env("ORV_HOME", path_text(home));
  EXPECT_EQ(ok({"home"}), path_text(home) + "\n");
  const fs::path w = home / "psyches" / "tracked" / "agents" / "quill";
  EXPECT_EQ(ok({"ensure", "quill"}), path_text(w) + "\n");
  CommandResult made = testing::run_command(
      {kTool, "commit", "quill", "--stdin", "-m", "deep", "sub/dir/today.md"}, std::string("x\n"));
  EXPECT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.err.find("\\\\?\\"), std::string::npos) << made.err;
  EXPECT_EQ(read_file(w / "sub" / "dir" / "today.md"), "x\n");
  EXPECT_EQ(git({"-C", path_text(w), "show", "--name-only", "--format=%s", "HEAD"}),
            "deep\n\nsub/dir/today.md");
  EXPECT_EQ(ok({"sync", "status"}).find("\\\\?\\"), std::string::npos);
}

TEST_F(Tool, AFailedSaveOfTheSyncRecordNamesTheFile) {
  fs::create_directories(settings_file() / "in-the-way");
  CommandResult result = run({"sync", "disable"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.err.starts_with("orv-tracked: cannot save " + path_text(settings_file()) +
                                     ": io error: "))
      << result.err;
}

TEST_F(Tool, VersionAndHelpGoToStandardOutput) {
  EXPECT_EQ(ok({"--version"}), std::string("orv-tracked ") + ORV_TRACKED_VERSION + "\n");
  EXPECT_EQ(ok({"-V"}), std::string("orv-tracked ") + ORV_TRACKED_VERSION + "\n");
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  } cases[] = {
      {{"--help"},
       {"Usage: orv-tracked [OPTIONS] COMMAND", "home", "ensure", "commit", "sync", "agents", "log",
        "help", "-V,--version",
        "Exit status: 0 success; 1 the operation failed (the reason on standard error);\n2 usage "
        "error; 3 broken environment",
#ifdef _WIN32
        "The home directory is %ORV_HOME%, else %LOCALAPPDATA%\\orv, else\n"
        "%USERPROFILE%\\AppData\\Local\\orv."
#else
        "The home directory is $ORV_HOME, else $XDG_DATA_HOME/orv, else $HOME/.local/share/orv."
#endif
       }},
      {{"-h"}, {"Usage: orv-tracked [OPTIONS] COMMAND"}},
      {{"commit", "--help"}, {"Usage: orv-tracked commit [OPTIONS] AGENT PATH...", "--message"}},
      {{"sync", "--help"}, {"Usage: orv-tracked sync [OPTIONS] COMMAND", "status", "now"}},
      {{"sync", "status", "--help"},
       {"Usage: orv-tracked sync status [OPTIONS]", "scheme://user:password@host", "***",
        "origin_url"}},
      {{"log", "--help"}, {"Usage: orv-tracked log [OPTIONS] AGENT", "-n,--max-count N"}},
      {{"sync", "now", "--help"},
       {"Usage: orv-tracked sync now [OPTIONS] [AGENT]", "--force", "--all", "Instead of AGENT",
        "one line each on standard output"}},
  };
  for (const auto& c : cases) {
    const std::string out = ok(c.args);
    for (const auto& text : c.shown) {
      EXPECT_NE(out.find(text), std::string::npos) << c.args.front() << ": " << text << "\n" << out;
    }
  }
  // help names the command in words; it says what --help after them says.
  const std::vector<std::vector<std::string>> commands = {
      {}, {"commit"}, {"sync"}, {"sync", "now"}, {"log"}, {"help"}};
  for (const auto& words : commands) {
    std::vector<std::string> help = {"help"};
    help.insert(help.end(), words.begin(), words.end());
    std::vector<std::string> flag = words;
    flag.push_back("--help");
    const std::string out = ok(help);
    EXPECT_EQ(out, ok(flag)) << help.back();
    EXPECT_NE(out.find("Usage: orv-tracked"), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(home())) << "help touches nothing";
}

TEST_F(Tool, UsageErrorsExit2WithTheMessageAndTheUsageOnStandardError) {
  const struct {
    std::vector<std::string> args;
    std::string message;  // after "orv-tracked: ", up to the end of the line
    std::string usage;
  } cases[] = {
      {{},
       "missing command: one of home, ensure, commit, sync, agents, log, help",
       "orv-tracked [OPTIONS] COMMAND"},
      {{"bogus"}, "unknown command: bogus", "orv-tracked [OPTIONS] COMMAND"},
      {{"comit"},
       "unknown command: comit (did you mean 'commit'?)",
       "orv-tracked [OPTIONS] COMMAND"},
      {{"agnets"},
       "unknown command: agnets (did you mean 'agents'?)",
       "orv-tracked [OPTIONS] COMMAND"},
      {{"--bogus"}, "unknown option: --bogus", "orv-tracked [OPTIONS] COMMAND"},
      {{"--verison"},
       "unknown option: --verison (did you mean '--version'?)",
       "orv-tracked [OPTIONS] COMMAND"},
      {{"home", "extra"}, "unexpected argument: extra", "orv-tracked home [OPTIONS]"},
      {{"ensure"}, "missing AGENT", "orv-tracked ensure [OPTIONS] AGENT"},
      {{"ensure", "quill", "wren"},
       "unexpected argument: wren",
       "orv-tracked ensure [OPTIONS] AGENT"},
      {{"commit", "quill"}, "missing PATH", "orv-tracked commit [OPTIONS] AGENT PATH..."},
      {{"commit", "quill", "-A"},
       "unknown option: -A (an argument that begins with '-' goes after --)",
       "orv-tracked commit [OPTIONS] AGENT PATH..."},
      {{"commit", "quill", "--mesage", "x", "a.md"},
       "unknown option: --mesage (did you mean '--message'?)",
       "orv-tracked commit [OPTIONS] AGENT PATH..."},
      {{"commit", "quill", "a.md", "-m"},
       "--message needs a value",
       "orv-tracked commit [OPTIONS] AGENT PATH..."},
      {{"commit", "quill", "-m", "a", "-m", "b", "a.md"},
       "--message given more than once",
       "orv-tracked commit [OPTIONS] AGENT PATH..."},
      {{"commit", "quill", "--project", "/nonexistent/project", "a.md"},
       "--project: not a directory: /nonexistent/project",
       "orv-tracked commit [OPTIONS] AGENT PATH..."},
      {{"sync"},
       "missing command: one of status, enable, disable, now",
       "orv-tracked sync [OPTIONS] COMMAND"},
      {{"sync", "push"}, "unknown command: push", "orv-tracked sync [OPTIONS] COMMAND"},
      {{"sync", "stauts"},
       "unknown command: stauts (did you mean 'status'?)",
       "orv-tracked sync [OPTIONS] COMMAND"},
      {{"sync", "status", "--yaml"},
       "unknown option: --yaml (an argument that begins with '-' goes after --)",
       "orv-tracked sync status [OPTIONS] [AGENT]"},
      {{"sync", "status", "--jsno"},
       "unknown option: --jsno (did you mean '--json'?)",
       "orv-tracked sync status [OPTIONS] [AGENT]"},
      {{"sync", "status", "quill", "wren"},
       "unexpected argument: wren",
       "orv-tracked sync status [OPTIONS] [AGENT]"},
      {{"sync", "enable"}, "missing URL", "orv-tracked sync enable [OPTIONS] URL"},
      {{"sync", "enable", "a", "b"},
       "unexpected argument: b",
       "orv-tracked sync enable [OPTIONS] URL"},
      {{"sync", "disable", "now", "later"},
       "unexpected arguments: now later",
       "orv-tracked sync disable [OPTIONS]"},
      {{"sync", "now"},
       "missing AGENT (or --all for every agent with something to send)",
       "orv-tracked sync now [OPTIONS] [AGENT]"},
      {{"sync", "now", "--force"},
       "missing AGENT (or --all for every agent with something to send)",
       "orv-tracked sync now [OPTIONS] [AGENT]"},
      {{"sync", "now", "--all", "quill"},
       "--all cannot be given with AGENT",
       "orv-tracked sync now [OPTIONS] [AGENT]"},
      {{"sync", "now", "quill", "--all"},
       "--all cannot be given with AGENT",
       "orv-tracked sync now [OPTIONS] [AGENT]"},
      {{"sync", "now", "--al"},
       "unknown option: --al (did you mean '--all'?)",
       "orv-tracked sync now [OPTIONS] [AGENT]"},
      {{"agents", "--all"}, "unknown option: --all", "orv-tracked agents [OPTIONS]"},
      {{"log"}, "missing AGENT", "orv-tracked log [OPTIONS] AGENT"},
      {{"log", "quill", "-n", "many"},
       "--max-count: not a number of commits: many",
       "orv-tracked log [OPTIONS] AGENT"},
      {{"log", "quill", "-n", "-1"},
       "--max-count: not a number of commits: -1",
       "orv-tracked log [OPTIONS] AGENT"},
      {{"help", "comit"},
       "unknown command: comit (did you mean 'commit'?)",
       "orv-tracked help [OPTIONS] [COMMAND...]"},
      {{"help", "sync", "nwo"},
       "unknown command: nwo (did you mean 'now'?)",
       "orv-tracked help [OPTIONS] [COMMAND...]"},
      {{"help", "home", "now"}, "unknown command: now", "orv-tracked help [OPTIONS] [COMMAND...]"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args)
      shown += " " + a;
    CommandResult result = run(c.args);
    EXPECT_EQ(result.exit_code, 2) << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_TRUE(result.err.starts_with("orv-tracked: " + c.message + "\n")) << shown << "\n"
                                                                            << result.err;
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

TEST_F(Tool, ACommitWithoutAMessageNamesThePathsInItsSubject) {
  const std::vector<std::string> seven = {"a.md", "b.md", "c.md", "d.md", "e.md", "f.md", "g.md"};
  const struct {
    std::vector<std::string> args;  // after "commit <id>"
    std::string subject;
  } cases[] = {
      {{"notes.md", "todo.md"}, "update notes.md, todo.md"},
      {{"a.md", "b.md", "c.md", "d.md", "e.md", "f.md", "g.md"},
       "update a.md, b.md, c.md and 4 more"},
      {{"-m", "", "notes.md"}, "update notes.md"},
      {{"-m", " \n ", "notes.md"}, "update notes.md"},
      {{"--", "-A"}, "update -A"},
      {{"ABSOLUTE"}, "update sub/deep.md"},  // an absolute path inside the worktree
      // Outside ASCII, where Windows' ANSI code page would garble the name or keep it whole.
      {{"ABSOLUTE-UNICODE"},
       "update sub/d\xC3\xAB"
       "ep \xE2\x98\x83.md"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "plain" + std::to_string(n++);
    ok({"ensure", id});
    fs::create_directories(worktree(id) / "sub");
    for (const auto& name : seven)
      write_file(worktree(id) / name, name);
    for (const std::string name : {"notes.md", "todo.md", "-A", "sub/deep.md"})
      write_file(worktree(id) / name, name);
    const fs::path unicode = worktree(id) / "sub" /
                             platform::path_from_utf8(
                                 "d\xC3\xAB"
                                 "ep \xE2\x98\x83.md");
    write_file(unicode, "u");
    std::vector<std::string> args = {"commit", id};
    for (const auto& arg : c.args) {
      if (arg == "ABSOLUTE") {
        args.push_back(path_text(worktree(id) / "sub" / "deep.md"));
      } else if (arg == "ABSOLUTE-UNICODE") {
        args.push_back(path_text(unicode));
      } else {
        args.push_back(arg);
      }
    }
    ok(args);
    const std::string w = path_text(worktree(id));
    EXPECT_EQ(git({"-C", w, "log", "-1", "--format=%s"}), c.subject) << id;
    // The stamp stays a trailer block of its own, below the subject.
    const std::string body = git({"-C", w, "log", "-1", "--format=%B"});
    EXPECT_TRUE(body.starts_with(c.subject + "\n\nMachine: ")) << id << ":\n" << body;
    EXPECT_NE(git({"-C", w, "log", "-1", "--format=%(trailers:key=Project,valueonly)"}), "") << id;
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

TEST_F(Tool, StatusPrintsTheStoredRecordForPeople) {
  const std::string fresh = ok({"sync", "status"});
  EXPECT_EQ(status_line(fresh, "state"), "state:                unset");
  EXPECT_EQ(status_line(fresh, "remote_url"), "remote_url:           -");
  EXPECT_EQ(status_line(fresh, "next_retry_after_ts"), "next_retry_after_ts:  -");
  EXPECT_EQ(status_line(fresh, "origin_url"), "origin_url:           -");

  SyncSettings record;
  record.state = SyncState::Enabled;
  record.remote_url = "https://agent:s3cret@example.invalid/memory.git";
  record.last_failure_ts = "2000-01-01T00:00:00Z";
  record.next_retry_after_ts = "9999-12-31T23:59:59Z";
  record.consecutive_failures = 6;
  save(record);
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

// `sync status --json`: the schema of docs/cli-json.md, every member present with its type.
void expect_sync_status_schema(const nlohmann::ordered_json& status) {
  ASSERT_TRUE(status.is_object()) << status;
  EXPECT_EQ(keys(status),
            (std::vector<std::string>{"schema", "sync", "origin_url", "origin_differs"}));
  EXPECT_TRUE(status["schema"].is_number_integer());
  EXPECT_EQ(status["schema"], 1);
  const auto& sync = status["sync"];
  ASSERT_TRUE(sync.is_object()) << status;
  EXPECT_EQ(keys(sync), (std::vector<std::string>{
                            "state", "remote_url", "last_prompted_ts", "remind_after_ts",
                            "acked_ts", "consecutive_failures", "recovered_aborts",
                            "last_failure_ts", "last_failure_reason", "next_retry_after_ts"}));
  EXPECT_TRUE(sync["state"].is_string());
  for (const char* text : {"remote_url", "last_prompted_ts", "remind_after_ts", "acked_ts",
                           "last_failure_ts", "last_failure_reason", "next_retry_after_ts"}) {
    EXPECT_TRUE(sync[text].is_string() || sync[text].is_null()) << text << ": " << sync[text];
  }
  for (const char* count : {"consecutive_failures", "recovered_aborts"}) {
    EXPECT_TRUE(sync[count].is_number_unsigned()) << count << ": " << sync[count];
  }
  EXPECT_TRUE(status["origin_url"].is_string() || status["origin_url"].is_null());
  EXPECT_TRUE(status["origin_differs"].is_boolean());
}

TEST_F(Tool, StatusJsonHoldsTheRecordUnderSyncWithTheOrigin) {
  auto fresh = nlohmann::ordered_json::parse(ok({"sync", "status", "--json"}));
  expect_sync_status_schema(fresh);
  EXPECT_EQ(fresh["sync"], nlohmann::ordered_json::parse(sync_record_json(SyncSettings{})));
  EXPECT_EQ(fresh["origin_url"], nullptr);
  EXPECT_EQ(fresh["origin_differs"], false);

  SyncSettings record;
  record.state = SyncState::Failing;
  record.remote_url = "https://agent:s3cret@example.invalid/memory.git";
  record.acked_ts = "2024-01-03T00:00:00Z";
  record.consecutive_failures = 4294967295u;
  record.recovered_aborts = 2;
  record.last_failure_ts = "2024-01-04T00:00:00Z";
  record.last_failure_reason = "remote-404";
  save(record);
  const std::string text = ok({"sync", "status", "--json"});
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  const auto status = nlohmann::ordered_json::parse(text);
  expect_sync_status_schema(status);
  SyncSettings shown = record;
  shown.remote_url = "https://agent:***@example.invalid/memory.git";
  EXPECT_EQ(status["sync"], nlohmann::ordered_json::parse(sync_record_json(shown)))
      << "times as stored, counts as numbers, absent fields as null";
  EXPECT_EQ(status["sync"]["consecutive_failures"].get<std::uint64_t>(), 4294967295u);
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

TEST_F(Tool, EnableMovesTheStoresOriginAndSaysSo) {
  // No store yet: the URL is stored, and each worktree gets origin when it is made.
  CommandResult first = run({"sync", "enable", remote_url()});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");
  commit("quill", "a.md", "first");
  EXPECT_EQ(origin_url(), remote_url());

  const fs::path elsewhere = home_ / "elsewhere.git";
  const std::string elsewhere_url = git_path_string(elsewhere);
  git({"init", "-q", "--bare", elsewhere_url});
  CommandResult moved = run({"sync", "enable", elsewhere_url});
  EXPECT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(moved.out, "origin now points at " + elsewhere_url + " (was " + remote_url() + ")\n");
  EXPECT_EQ(moved.err, "");
  EXPECT_EQ(origin_url(), elsewhere_url);
  EXPECT_EQ(git({"-C", path_text(worktree("quill")), "remote", "get-url", "origin"}), elsewhere_url)
      << "every worktree shares the seed's configuration";
  ok({"sync", "now", "quill"});
  EXPECT_EQ(git({"-C", elsewhere_url, "log", "--format=%s", "a-quill"}),
            "first\ninit: tracked seed");

  CommandResult again = run({"sync", "enable", elsewhere_url});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "") << "nothing moved, nothing said";
  EXPECT_EQ(again.err, "");

  // A URL that begins with '-' is a value for git too.
  CommandResult dash = run({"sync", "enable", "--", "-u:p@h"});
  EXPECT_EQ(dash.exit_code, 0) << dash.err;
  EXPECT_EQ(dash.out, "origin now points at -u:p@h (was " + elsewhere_url + ")\n");
  EXPECT_EQ(origin_url(), "-u:p@h");

  // A store whose origin was removed gets it back.
  git({"-C", path_text(seed()), "remote", "remove", "origin"});
  CommandResult added = run({"sync", "enable", remote_url()});
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out, "origin set to " + remote_url() + "\n");
  EXPECT_EQ(origin_url(), remote_url());
}

TEST_F(Tool, StatusShowsAnOriginThatDiffersFromTheRemoteUrl) {
  ok({"sync", "enable", remote_url()});
  ok({"ensure", "quill"});
  EXPECT_EQ(status_line(ok({"sync", "status"}), "origin_url"),
            "origin_url:           " + remote_url());
  auto status = nlohmann::ordered_json::parse(ok({"sync", "status", "--json"}));
  EXPECT_EQ(status["origin_url"], remote_url());
  EXPECT_EQ(status["origin_differs"], false);

  // Moved by hand, behind the record's back (or by a version that never moved it).
  git({"-C", path_text(seed()), "remote", "set-url", "origin", "https://u:pw@old.invalid/r.git"});
  EXPECT_EQ(status_line(ok({"sync", "status"}), "origin_url"),
            "origin_url:           https://u:***@old.invalid/r.git (differs from remote_url: "
            "pushes go here; orv-tracked sync enable URL moves it)");
  status = nlohmann::ordered_json::parse(ok({"sync", "status", "--json"}));
  expect_sync_status_schema(status);
  EXPECT_EQ(status["origin_url"], "https://u:***@old.invalid/r.git");
  EXPECT_EQ(status["origin_differs"], true);
}

#ifndef _WIN32
// Whether users other than the owner may read the file, as the warning is to judge it.
bool others_can_read(const fs::path& file) {
  using fs::perms;
  return (fs::status(file).permissions() & (perms::group_read | perms::others_read)) != perms::none;
}

TEST_F(Tool, EnableWarnsWhenAPasswordIsStoredWhereOthersCanRead) {
  const std::string url = "https://agent:s3cret@example.invalid/memory.git";
  ok({"sync", "enable", remote_url()});
  ok({"ensure", "quill"});
  const fs::path config = seed() / "config";
  const auto warning_for = [&](const std::vector<fs::path>& files) {
    if (files.empty()) return std::string();
    std::string named = path_text(files.front());
    if (files.size() > 1) named += " and " + path_text(files.back());
    return "orv-tracked: warning: the URL's password is stored in clear in " + named +
           ", which other users can read; give the URL without the password and let a "
           "credential helper keep it (git help credentials)\n";
  };
  // The library decides the modes of the files it writes; the warning follows them.
  const auto expected = [&] {
    std::vector<fs::path> files;
    for (const fs::path& file : {settings_file(), config}) {
      if (others_can_read(file)) files.push_back(file);
    }
    return warning_for(files);
  };

  CommandResult stored = run({"sync", "enable", url});
  EXPECT_EQ(stored.exit_code, 0);
  EXPECT_EQ(stored.err, expected());

  const struct {
    fs::perms config_mode;
    bool config_named;
  } cases[] = {{fs::perms::owner_read | fs::perms::owner_write, false},
               {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, true},
               {fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read, true}};
  for (const auto& c : cases) {
    fs::permissions(config, c.config_mode);
    // The same URL again: origin is left alone, and with it the mode of the seed's config.
    CommandResult again = run({"sync", "enable", url});
    EXPECT_EQ(again.exit_code, 0);
    std::vector<fs::path> files;
    if (others_can_read(settings_file())) files.push_back(settings_file());
    if (c.config_named) files.push_back(config);
    EXPECT_EQ(again.err, warning_for(files)) << static_cast<int>(c.config_mode);
  }

  // No password, no warning, whoever may read the files.
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  CommandResult plain = run({"sync", "enable", "https://agent@example.invalid/memory.git"});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.err, "");
}
#endif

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
    std::string ending;  // how to go past a back-off
  } cases[] = {
      {std::nullopt, "orv-tracked: sync is not enabled (state: unset)\n", ""},
      {declined, "orv-tracked: sync is not enabled (state: declined)\n", ""},
      {backing_off, "orv-tracked: backing off until 9999-12-31T23:59:59Z (in ",
       ") (orv-tracked sync now --force quill runs it now)\n"},
  };
  for (const auto& c : cases) {
    if (c.record) save(*c.record);
    const std::string before = read_file(settings_file());
    CommandResult result = run({"sync", "now", "quill"});
    EXPECT_EQ(result.exit_code, 1) << c.message;
    EXPECT_TRUE(result.err.starts_with(c.message)) << result.err;
    EXPECT_TRUE(result.err.ends_with(c.ending)) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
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
  const std::string reason = "orv-tracked: sync failed at the fetch: fatal: '" + missing +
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

#ifndef _WIN32
// A failure that could not be recorded is still a failure: the tool says both and exits 1.
// settings.json cannot be written because no file may grow past 0 bytes (as on a full disk);
// the fetch from a missing remote fails before git writes anything.
TEST_F(Tool, SyncNowExits1WhenItsFailureCouldNotBeRecorded) {
  const std::string missing = git_path_string(home_ / "missing.git");
  ok({"sync", "enable", missing});
  ok({"ensure", "quill"});
  const std::string before = read_file(settings_file());

  CommandResult synced = testing::run_command(
      {"sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" sync now quill", kTool});
  EXPECT_EQ(synced.exit_code, 1) << synced.err;
  EXPECT_TRUE(
      synced.err.starts_with("WARNING: sync of a-quill: could not record in settings.json "
                             "that the fetch failed"))
      << synced.err;
  EXPECT_NE(synced.err.find("\norv-tracked: sync failed at the fetch: fatal: '" + missing + "'"),
            std::string::npos)
      << synced.err;
  EXPECT_NE(
      synced.err.find("\norv-tracked: the sync's outcome could not be recorded in settings.json\n"),
      std::string::npos)
      << synced.err;
  EXPECT_EQ(read_file(settings_file()), before) << "nothing was recorded";
}
#endif

TEST_F(Tool, ACommitWhoseSyncFailsSucceedsWithAWarning) {
  const std::string missing = git_path_string(home_ / "missing.git");
  ok({"sync", "enable", missing});
  ok({"ensure", "quill"});
  write_file(worktree("quill") / "a.md", "a\n");
  CommandResult result = run({"commit", "quill", "-m", "kept", "a.md"});
  EXPECT_EQ(result.exit_code, 0);
  // One line, whatever git said over several: a runtime reads one line per commit.
  EXPECT_TRUE(result.err.starts_with(
      "orv-tracked: committed, not pushed: sync failed at the fetch: fatal: '" + missing +
      "' does not appear to be a git repository fatal: Could not read from remote repository."))
      << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  const SyncSettings record = load_sync_settings();
  ASSERT_TRUE(record.next_retry_after_ts);
  EXPECT_NE(result.err.find("; backing off until " + *record.next_retry_after_ts + " (in "),
            std::string::npos)
      << result.err;
  EXPECT_EQ(git({"-C", path_text(worktree("quill")), "log", "-1", "--format=%s"}), "kept");
}

TEST_F(Tool, ACommitPrintsItsBranchCommitAndSubjectUnlessQuiet) {
  ok({"ensure", "quill"});
  write_file(worktree("quill") / "a.md", "a\n");
  const std::string printed = ok({"commit", "quill", "-m", "first line\nbody", "a.md"});
  EXPECT_EQ(printed, "[a-quill " + short_id("quill").substr(0, 7) + "] first line\n");
  write_file(worktree("quill") / "a.md", "b\n");
  EXPECT_EQ(ok({"commit", "-q", "quill", "-m", "quiet", "a.md"}), "");
  EXPECT_EQ(git({"-C", path_text(worktree("quill")), "log", "-1", "--format=%s"}), "quiet");
}

TEST_F(Tool, CommitWritesStandardInputToThePathAndCommitsIt) {
  ok({"ensure", "quill"});
  const std::string bytes = std::string("line one\r\nbinary \0\xff end", 24);
  CommandResult made = testing::run_command(
      {kTool, "commit", "quill", "--stdin", "-m", "from stdin", "notes/today.md"}, bytes);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(read_file(worktree("quill") / "notes" / "today.md"), bytes);
  EXPECT_EQ(git({"-C", path_text(worktree("quill")), "show", "--name-only", "--format=%s", "HEAD"}),
            "from stdin\n\nnotes/today.md");

  // A refused path fails (1); two paths are a usage error (2), found before anything is read.
  for (const auto& [refused, status] :
       {std::pair{std::vector<std::string>{"commit", "quill", "--stdin", "-m", "m", "../out.md"},
                  1},
        std::pair{std::vector<std::string>{"commit", "quill", "--stdin", "-m", "m", "a.md", "b.md"},
                  2}}) {
    CommandResult result = testing::run_command(
        [&] {
          std::vector<std::string> args = refused;
          args.insert(args.begin(), kTool);
          return args;
        }(),
        std::string("x"));
    EXPECT_EQ(result.exit_code, status) << result.err;
    if (status == 2) {
      EXPECT_NE(result.err.find("--stdin takes exactly one PATH"), std::string::npos) << result.err;
    }
  }
  EXPECT_FALSE(fs::exists(worktree("quill") / "a.md"));
  EXPECT_FALSE(fs::exists(worktree("quill") / ".." / "out.md"));
}

TEST_F(Tool, CommitStampsTheProjectItIsGiven) {
  // On Windows a name outside the ANSI code page, or one the code page spells otherwise, must
  // reach the stamp as the UTF-8 it was given; a garbled one names no repository at all, and the
  // stamp loses its Branch and Head lines. Names built from UTF-8 through the library.
  const std::string names[] = {"other-project", "Zo\xC3\xAB projekt",
                               "\xE2\x98\x83 \xE6\x97\xA5\xE8\xAE\xB0"};
  for (const auto& name : names) {
    const std::string id = "p" + std::to_string(&name - names);
    ok({"ensure", id});
    const fs::path other = home_.path() / platform::path_from_utf8(name);
    git({"init", "-q", "-b", "trunk", path_text(other)});
    git({"-C", path_text(other), "commit", "-q", "--allow-empty", "-m", "other start"});
    write_file(worktree(id) / "a.md", "a\n");
    ok({"commit", id, "--project", path_text(other), "-m", "stamped", "a.md"});
    const std::string body = git({"-C", path_text(worktree(id)), "log", "-1", "--format=%B"});
    EXPECT_NE(body.find("\nProject: " + name + "\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\nBranch: trunk\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\nHead-Subject: other start"), std::string::npos) << body;
  }
}

TEST_F(Tool, SyncNowForcePassesABackOffButNotTheState) {
  commit("quill", "a.md", "waiting");
  SyncSettings record;
  record.state = SyncState::Enabled;
  record.remote_url = remote_url();
  record.consecutive_failures = 6;
  record.last_failure_reason = "timeout";
  record.last_failure_ts = "2026-01-01T00:00:00Z";
  record.next_retry_after_ts = "9999-12-31T23:59:59Z";
  save(record);
  EXPECT_EQ(run({"sync", "now", "quill"}).exit_code, 1);
  CommandResult forced = run({"sync", "now", "--force", "quill"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(remote_subjects("a-quill"), "waiting\ninit: tracked seed\n");
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0u);

  record.state = SyncState::Failing;
  save(record);
  CommandResult failing = run({"sync", "now", "--force", "quill"});
  EXPECT_EQ(failing.exit_code, 1);
  EXPECT_TRUE(failing.err.starts_with("orv-tracked: sync is not enabled (state: failing)"))
      << failing.err;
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
                                "  -  -  first\n"
                                "wren   a-wren   " +
                                short_id("wren") + "  -  -  init: tracked seed\n");

  ok({"sync", "enable", remote_url()});
  ok({"sync", "now", "quill"});
  // Whether the sync keeps its success in quill's own record is the sync's business; the column
  // shows what the record holds.
  const std::string quill_sync =
      detail::load_agent_sync_record("quill").last_success_ts ? "ok" : "-";
  // wren's "-" padded to the column's width.
  const std::string wren_sync = "-" + std::string(quill_sync.size() + 1, ' ');
  EXPECT_EQ(ok({"agents"}), "quill  a-quill  " + short_id("quill") + "  0  " + quill_sync +
                                "  first\n"
                                "wren   a-wren   " +
                                short_id("wren") + "  -  " + wren_sync + "init: tracked seed\n");

  ok({"sync", "disable"});
  commit("quill", "b.md", "second");
  commit("quill", "c.md", "third  with\ttabs and spaces");
  EXPECT_EQ(ok({"agents"}), "quill  a-quill  " + short_id("quill") + "  2  " + quill_sync +
                                "  third  with tabs and spaces\n"
                                "wren   a-wren   " +
                                short_id("wren") + "  -  " + wren_sync + "init: tracked seed\n");
}

// `agents --json`: the schema of docs/cli-json.md, every member present with its type.
void expect_commit_schema(const nlohmann::ordered_json& commit) {
  ASSERT_TRUE(commit.is_object()) << commit;
  for (const char* text : {"id", "short_id", "committed_ts", "subject"}) {
    EXPECT_TRUE(commit[text].is_string()) << text << ": " << commit;
  }
  EXPECT_TRUE(std::regex_match(commit["id"].get<std::string>(), std::regex("[0-9a-f]{40}")));
  EXPECT_TRUE(std::regex_match(commit["committed_ts"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << commit;
}

// The agent's own record under "sync" (agents --json, sync status AGENT --json).
void expect_agent_record_schema(const nlohmann::ordered_json& sync) {
  ASSERT_TRUE(sync.is_object()) << sync;
  EXPECT_EQ(keys(sync),
            (std::vector<std::string>{"last_success_ts", "consecutive_failures", "last_failure_ts",
                                      "last_failure_reason", "next_retry_after_ts"}));
  for (const char* text :
       {"last_success_ts", "last_failure_ts", "last_failure_reason", "next_retry_after_ts"}) {
    EXPECT_TRUE(sync[text].is_string() || sync[text].is_null()) << text << ": " << sync[text];
  }
  EXPECT_TRUE(sync["consecutive_failures"].is_number_unsigned()) << sync;
}

TEST_F(Tool, AgentsJsonDescribesEachWorktree) {
  EXPECT_EQ(nlohmann::ordered_json::parse(ok({"agents", "--json"})),
            nlohmann::ordered_json::parse(R"({"schema": 1, "agents": []})"));
  ok({"sync", "enable", remote_url()});
  commit("quill", "a.md", "first");
  ok({"sync", "disable"});
  commit("quill", "b.md", "second");
  ok({"ensure", "wren"});
  git({"-C", path_text(worktree("wren")), "checkout", "-q", "--detach"});

  const auto document = nlohmann::ordered_json::parse(ok({"agents", "--json"}));
  EXPECT_EQ(keys(document), (std::vector<std::string>{"schema", "agents"}));
  EXPECT_EQ(document["schema"], 1);
  ASSERT_TRUE(document["agents"].is_array());
  ASSERT_EQ(document["agents"].size(), 2u) << document;
  for (const auto& agent : document["agents"]) {
    EXPECT_EQ(keys(agent), (std::vector<std::string>{"id", "branch", "worktree", "last_commit",
                                                     "unpushed", "sync"}));
    EXPECT_TRUE(agent["id"].is_string());
    EXPECT_TRUE(agent["branch"].is_string() || agent["branch"].is_null());
    EXPECT_TRUE(agent["worktree"].is_string());
    expect_commit_schema(agent["last_commit"]);
    EXPECT_TRUE(agent["unpushed"].is_number_unsigned() || agent["unpushed"].is_null());
    expect_agent_record_schema(agent["sync"]);
  }
  const auto& quill = document["agents"][0];
  EXPECT_EQ(quill["id"], "quill");
  EXPECT_EQ(quill["branch"], "a-quill");
  EXPECT_EQ(quill["worktree"], path_text(worktree("quill")));
  EXPECT_EQ(quill["last_commit"]["id"],
            git({"-C", path_text(worktree("quill")), "rev-parse", "HEAD"}));
  EXPECT_EQ(quill["last_commit"]["short_id"], short_id("quill"));
  EXPECT_EQ(quill["last_commit"]["subject"], "second");
  EXPECT_EQ(quill["unpushed"], 1);
  const auto& wren = document["agents"][1];
  EXPECT_EQ(wren["id"], "wren");
  EXPECT_EQ(wren["branch"], nullptr) << "detached";
  EXPECT_EQ(wren["last_commit"]["subject"], "init: tracked seed");
  EXPECT_EQ(wren["last_commit"]["committed_ts"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(wren["unpushed"], nullptr) << "never pushed";
}

// A commit that did not reach the remote says so in one line, unless sync is off by choice.
TEST_F(Tool, ACommitSaysInOneLineWhyItWasNotPushed) {
  const auto record = [this](SyncState state, std::optional<std::string> retry) {
    SyncSettings settings;
    settings.state = state;
    settings.remote_url = remote_url();
    settings.next_retry_after_ts = std::move(retry);
    return settings;
  };
  const struct {
    const char* what;
    std::optional<SyncSettings> settings;  // nothing: no settings.json at all
    std::string said;                      // a regular expression for standard error
  } cases[] = {
      {"never asked", std::nullopt, ""},
      {"declined", record(SyncState::Declined, std::nullopt), ""},
      {"remind later", record(SyncState::RemindLater, std::nullopt),
       R"(orv-tracked: committed, not pushed: sync is not enabled \(state: remind-later\)\n)"},
      {"failing", record(SyncState::Failing, std::nullopt),
       R"(orv-tracked: committed, not pushed: sync is not enabled \(state: failing\); sync )"
       R"(stays off until it is enabled again \(orv-tracked sync enable URL\)\n)"},
      {"backing off", record(SyncState::Enabled, "9999-12-31T23:59:59Z"),
       R"(orv-tracked: committed, not pushed: backing off until 9999-12-31T23:59:59Z )"
       R"(\(in \d+d( \d+h)?\) \(orv-tracked sync now --force quill runs it now\)\n)"},
  };
  ok({"ensure", "quill"});
  for (const auto& c : cases) {
    if (c.settings) save(*c.settings);
    write_file(worktree("quill") / "a.md", std::string(c.what) + "\n");
    CommandResult result = run({"commit", "quill", "-m", c.what, "a.md"});
    EXPECT_EQ(result.exit_code, 0) << c.what << ": the commit is made";
    EXPECT_EQ(result.out, "[a-quill " + short_id("quill") + "] " + c.what + "\n") << c.what;
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.said))) << c.what << ":\n" << result.err;
    EXPECT_EQ(remote_subjects("a-quill"), "") << c.what << ": nothing synced";
  }
}

TEST_F(Tool, ACommitNamesTheFilesItsSyncHeldBack) {
  ok({"sync", "enable", remote_url()});
  commit("quill", "notes.md", "first");
  testing::push_from_another_clone(remote_, "a-quill", home_ / "elsewhere", "notes.md",
                                   std::string("theirs\n"), "from elsewhere");
  write_file(worktree("quill") / "notes.md", "mine, not committed\n");
  write_file(worktree("quill") / "b.md", "b\n");
  CommandResult result = run({"commit", "quill", "-m", "second", "b.md"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find("orv-tracked: uncommitted changes kept as the agent left them, over "
                            "the new tip: notes.md (the remote's version is in the tip)\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(remote_subjects("a-quill"), "second\nfrom elsewhere\nfirst\ninit: tracked seed\n");
}

TEST_F(Tool, AgentsShowsEachAgentsOwnSyncState) {
  for (const char* id : {"fresh", "mended", "refused", "waited"})
    ok({"ensure", id});
  ASSERT_TRUE(detail::record_agent_success("mended"));
  ASSERT_TRUE(detail::record_agent_failure("refused", "nonzero: remote: size limit exceeded"));
  // Failures whose back-off has passed, as the record stands on disk.
  write_file(detail::agent_sync_record_path("waited"),
             R"({"last_success_ts": null, "consecutive_failures": 3, )"
             R"("last_failure_ts": "2000-01-01T00:00:00Z", "last_failure_reason": "timeout", )"
             R"("next_retry_after_ts": "2000-01-01T00:15:00Z"})");
  const std::string seed = short_id("fresh");
  EXPECT_EQ(ok({"agents"}),
            "fresh    a-fresh    " + seed + "  -  -            init: tracked seed\n" +
                "mended   a-mended   " + seed + "  -  ok           init: tracked seed\n" +
                "refused  a-refused  " + seed + "  -  backing-off  init: tracked seed\n" +
                "waited   a-waited   " + seed + "  -  failing(3)   init: tracked seed\n");

  const auto document = nlohmann::ordered_json::parse(ok({"agents", "--json"}));
  ASSERT_EQ(document["agents"].size(), 4u) << document;
  for (const auto& agent : document["agents"]) {
    expect_agent_record_schema(agent["sync"]);
    const auto record = detail::load_agent_sync_record(agent["id"].get<std::string>());
    const auto text = [](const std::optional<std::string>& value) {
      return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    EXPECT_EQ(agent["sync"],
              (nlohmann::ordered_json{{"last_success_ts", text(record.last_success_ts)},
                                      {"consecutive_failures", record.consecutive_failures},
                                      {"last_failure_ts", text(record.last_failure_ts)},
                                      {"last_failure_reason", text(record.last_failure_reason)},
                                      {"next_retry_after_ts", text(record.next_retry_after_ts)}}))
        << agent["id"];
  }
  EXPECT_EQ(document["agents"][0]["sync"]["consecutive_failures"], 0);
  EXPECT_EQ(document["agents"][0]["sync"]["last_success_ts"], nullptr);
  EXPECT_TRUE(document["agents"][1]["sync"]["last_success_ts"].is_string());
  EXPECT_EQ(document["agents"][2]["sync"]["last_failure_reason"],
            "nonzero: remote: size limit exceeded");
  EXPECT_EQ(document["agents"][3]["sync"]["consecutive_failures"], 3);
  EXPECT_EQ(document["agents"][3]["sync"]["next_retry_after_ts"], "2000-01-01T00:15:00Z");
}

TEST_F(Tool, SyncStatusOfAnAgentShowsItsOwnRecordBelowTheStoreWideOne) {
  ok({"sync", "enable", remote_url()});
  commit("quill", "a.md", "first");
  ok({"sync", "disable"});
  commit("quill", "b.md", "second");
  ASSERT_TRUE(detail::record_agent_failure("quill", "nonzero: refused\nby a hook"));
  const auto record = detail::load_agent_sync_record("quill");
  ASSERT_TRUE(record.next_retry_after_ts);

  const std::string store_wide = ok({"sync", "status"});
  const std::string both = ok({"sync", "status", "quill"});
  ASSERT_TRUE(both.starts_with(store_wide + "\n")) << both;
  const std::string own = both.substr(store_wide.size() + 1);
  EXPECT_EQ(status_line(own, "agent"), "agent:                quill");
  EXPECT_EQ(status_line(own, "consecutive_failures"), "consecutive_failures: 1");
  EXPECT_NE(own.find("last_failure_reason:  nonzero: refused\n"
                     "                      by a hook\n"),
            std::string::npos)
      << own;
  EXPECT_TRUE(std::regex_match(
      status_line(own, "next_retry_after_ts"),
      std::regex("next_retry_after_ts:  " + *record.next_retry_after_ts + R"( \(in (1m|\d+s)\))")))
      << own;
  EXPECT_EQ(status_line(own, "unpushed"), "unpushed:             1");

  const auto plain = nlohmann::ordered_json::parse(ok({"sync", "status", "--json"}));
  auto document = nlohmann::ordered_json::parse(ok({"sync", "status", "quill", "--json"}));
  EXPECT_EQ(keys(document),
            (std::vector<std::string>{"schema", "sync", "origin_url", "origin_differs", "agent"}));
  const auto agent = document["agent"];
  document.erase("agent");
  EXPECT_EQ(document, plain) << "the store-wide members as sync status --json has them";
  EXPECT_EQ(keys(agent), (std::vector<std::string>{"id", "sync", "unpushed"}));
  EXPECT_EQ(agent["id"], "quill");
  expect_agent_record_schema(agent["sync"]);
  EXPECT_EQ(agent["sync"]["consecutive_failures"], 1);
  EXPECT_EQ(agent["sync"]["last_failure_reason"], "nonzero: refused\nby a hook");
  EXPECT_EQ(agent["sync"]["next_retry_after_ts"], *record.next_retry_after_ts);
  EXPECT_EQ(agent["unpushed"], 1);

  // A branch never pushed counts every commit of its own.
  commit("wren", "a.md", "never pushed");
  const auto wren = nlohmann::ordered_json::parse(ok({"sync", "status", "wren", "--json"}));
  EXPECT_EQ(wren["agent"]["unpushed"], 1);
  EXPECT_EQ(wren["agent"]["sync"]["consecutive_failures"], 0);

  const struct {
    std::vector<std::string> args;
    std::string said;
  } refused[] = {
      {{"sync", "status", "lark"},
       "orv-tracked: agent lark has no worktree (orv-tracked ensure lark makes one)\n"},
      {{"sync", "status", "lark", "--json"},
       "orv-tracked: agent lark has no worktree (orv-tracked ensure lark makes one)\n"},
      {{"sync", "status", "a b"}, std::string(kInvalidId) + "\n"},
      {{"sync", "status", ""}, "orv-tracked: invalid id: \"\" (must match [A-Za-z0-9_-]+)\n"},
  };
  for (const auto& c : refused) {
    CommandResult result = run(c.args);
    EXPECT_EQ(result.exit_code, 1) << c.args[2];
    EXPECT_EQ(result.out, "") << c.args[2];
    EXPECT_EQ(result.err, c.said) << c.args[2];
  }
  EXPECT_FALSE(fs::exists(worktree("lark"))) << "status makes no worktree";
}

TEST_F(Tool, SyncNowAllSyncsEachAgentWithSomethingToSend) {
  ok({"ensure", "idle"});
  ok({"sync", "enable", remote_url()});
  commit("sent", "a.md", "sent at once");
  ok({"sync", "disable"});
  commit("waiting", "a.md", "made while sync was off");
  ok({"ensure", "refused"});
  ASSERT_TRUE(detail::record_agent_failure("refused", "nonzero: refused by a hook"));
  ok({"sync", "enable", remote_url()});

  CommandResult synced = run({"sync", "now", "--all", "--force"});
  EXPECT_EQ(synced.exit_code, 0) << synced.err;
  EXPECT_EQ(synced.out, "refused: synced\nwaiting: synced\n");
  EXPECT_EQ(synced.err, "");
  EXPECT_EQ(remote_subjects("a-waiting"), "made while sync was off\ninit: tracked seed\n");
  EXPECT_EQ(remote_subjects("a-idle"), "") << "nothing to send";

  // What was sent is no longer pending.
  CommandResult again = run({"sync", "now", "--all"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  for (const char* agent : {"waiting:", "sent:", "idle:"}) {
    EXPECT_EQ(again.out.find(agent), std::string::npos) << again.out;
  }
}

TEST_F(Tool, SyncNowAllSaysWhatStoppedEachAgentAndExits1) {
  commit("lark", "a.md", "made while sync was off");
  commit("wren", "a.md", "made while sync was off");
  const std::string missing = git_path_string(home_ / "missing.git");
  ok({"sync", "enable", missing});

  // The first agent's failure leaves the remote's back-off, which holds back the second.
  CommandResult first = run({"sync", "now", "--all"});
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(first.err, "");
  const SyncSettings record = load_sync_settings();
  ASSERT_TRUE(record.next_retry_after_ts);
  const std::string retry = *record.next_retry_after_ts;
  std::istringstream lines(first.out);
  std::string lark, wren, rest;
  std::getline(lines, lark);
  std::getline(lines, wren);
  EXPECT_FALSE(std::getline(lines, rest)) << first.out;
  EXPECT_TRUE(lark.starts_with("lark: sync failed at the fetch: fatal: '" + missing +
                               "' does not appear to be a git repository"))
      << lark;
  EXPECT_TRUE(
      std::regex_search(lark, std::regex("; backing off until " + retry + R"( \(in (1m|\d+s)\)$)")))
      << lark;
  EXPECT_TRUE(std::regex_match(wren, std::regex("wren: not synced: backing off until " + retry +
                                                R"( \(in (1m|\d+s)\) \(orv-tracked sync now )"
                                                R"(--force wren runs it now\))")))
      << wren;

  const struct {
    const char* what;
    std::string said;  // a regular expression for standard error
  } refused[] = {
      {"backing off",
       "orv-tracked: backing off until " + retry +
           R"( \(in (1m|\d+s)\) \(orv-tracked sync now --all --force runs them now\)\n)"},
      {"declined", R"(orv-tracked: sync is not enabled \(state: declined\)\n)"},
  };
  for (const auto& c : refused) {
    if (std::string(c.what) == "declined") ok({"sync", "disable"});
    const std::string before = read_file(settings_file());
    CommandResult result = run({"sync", "now", "--all"});
    EXPECT_EQ(result.exit_code, 1) << c.what;
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.said))) << c.what << ": " << result.err;
    EXPECT_EQ(read_file(settings_file()), before) << c.what << ": nothing ran, nothing counted";
  }
}

#ifndef _WIN32
TEST_F(Tool, AgentsPrintsAHeaderOnlyForATerminal) {
  commit("quill", "a.md", "first");
  const std::string row = "quill  a-quill  " + short_id("quill") + "  -  -  first\n";
  EXPECT_EQ(ok({"agents"}), row) << "into a pipe: rows only";
  const CommandResult shown = run_on_terminal({"agents"});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.out,
            "AGENT  BRANCH   COMMIT   UNPUSHED  SYNC  SUBJECT\n"
            "quill  a-quill  " +
                short_id("quill") + "  -         -     first\n");
  EXPECT_EQ(run_on_terminal({"agents", "--json"}).out, ok({"agents", "--json"}))
      << "JSON is the same wherever it goes";
}
#endif

TEST_F(Tool, WithoutGitAgentsPrintsOneErrorAndNoRow) {
  ok({"ensure", "quill"});
  ok({"ensure", "wren"});
  testing::TempDir empty;
  testing::ScopedEnv no_git("PATH", path_text(empty.path()));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"agents"}, std::vector<std::string>{"agents", "--json"}}) {
    CommandResult result = run(args);
    EXPECT_EQ(result.exit_code, 1) << args.back();
    EXPECT_EQ(result.out, "") << args.back();
    EXPECT_EQ(result.err,
              "orv-tracked: cannot run git: it is not installed, or not on the search path "
              "(PATH)\n")
        << args.back();
  }
}

// The stamp of the last commit, as the commit's own message spells it.
std::string trailer(const std::string& body, const std::string& key) {
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key + ": ")) return line.substr(key.size() + 2);
  }
  return "";
}

TEST_F(Tool, LogShowsTheAgentsCommitsWithTheirStamps) {
  commit("quill", "a.md", "first");
  commit("quill", "b.md", "second");
  const std::string w = path_text(worktree("quill"));
  const std::string body = git({"-C", w, "log", "-1", "--format=%B"});
  const std::string machine = trailer(body, "Machine");
  const std::string head = git({"-C", path_text(project_), "rev-parse", "HEAD"});
  ASSERT_NE(machine, "");

  const auto document = nlohmann::ordered_json::parse(ok({"log", "quill", "--json"}));
  EXPECT_EQ(keys(document), (std::vector<std::string>{"schema", "agent", "commits"}));
  EXPECT_EQ(document["schema"], 1);
  EXPECT_EQ(document["agent"], "quill");
  ASSERT_TRUE(document["commits"].is_array());
  ASSERT_EQ(document["commits"].size(), 3u) << document;
  const std::vector<std::string> subjects = {"second", "first", "init: tracked seed"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& commit = document["commits"][i];
    EXPECT_EQ(keys(commit),
              (std::vector<std::string>{"id", "short_id", "committed_ts", "subject", "machine",
                                        "project", "branch", "head_sha", "head_subject"}));
    expect_commit_schema(commit);
    EXPECT_EQ(commit["subject"], subjects[i]) << "newest first";
    EXPECT_EQ(commit["id"], git({"-C", w, "rev-parse", "a-quill~" + std::to_string(i)}));
    for (const char* stamp : {"machine", "project", "branch", "head_sha", "head_subject"}) {
      EXPECT_TRUE(commit[stamp].is_string() || commit[stamp].is_null()) << stamp;
    }
  }
  const auto& newest = document["commits"][0];
  EXPECT_EQ(newest["machine"], machine);
  EXPECT_EQ(newest["project"], "project");
  EXPECT_EQ(newest["branch"], "main");
  EXPECT_EQ(newest["head_sha"], head);
  EXPECT_EQ(newest["head_subject"], "project start");
  const auto& seed_commit = document["commits"][2];
  EXPECT_EQ(seed_commit["committed_ts"], "1970-01-01T00:00:00Z");
  for (const char* stamp : {"machine", "project", "branch", "head_sha", "head_subject"}) {
    EXPECT_EQ(seed_commit[stamp], nullptr) << "the seed commit carries no stamp: " << stamp;
  }

  const auto one = nlohmann::ordered_json::parse(ok({"log", "quill", "-n", "1", "--json"}));
  ASSERT_EQ(one["commits"].size(), 1u);
  EXPECT_EQ(one["commits"][0], newest);
  EXPECT_EQ(nlohmann::ordered_json::parse(ok({"log", "quill", "-n", "0", "--json"}))["commits"],
            nlohmann::ordered_json::array());

  const std::string stamp = "    machine: " + machine +
                            ", project: project, branch: main, head: " + head.substr(0, 7) + "\n";
  EXPECT_EQ(ok({"log", "quill", "--max-count", "2"}),
            newest["short_id"].get<std::string>() + "  " +
                newest["committed_ts"].get<std::string>() + "  second\n" + stamp +
                document["commits"][1]["short_id"].get<std::string>() + "  " +
                document["commits"][1]["committed_ts"].get<std::string>() + "  first\n" + stamp);
}

TEST_F(Tool, LogOfAnAgentWithoutAWorktreeFailsAndMakesNone) {
  CommandResult result = run({"log", "quill"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "orv-tracked: agent quill has no worktree (orv-tracked ensure quill makes one)\n");
  EXPECT_FALSE(fs::exists(worktree("quill")));
  result = run({"log", "a b"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, std::string(kInvalidId) + "\n");
}

// The library's read calls (orv/status.hpp) on a store the tool made: each field as the tool's
// JSON shows it, and the tool's documents are the library's, byte for byte.
nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

void expect_same_commit(const CommitSummary& commit, const nlohmann::ordered_json& json) {
  EXPECT_EQ(commit.id, json["id"]);
  EXPECT_EQ(commit.short_id, json["short_id"]);
  EXPECT_EQ(commit.committed_ts, json["committed_ts"]);
  EXPECT_EQ(commit.subject, json["subject"]);
}

void expect_same_record(const AgentSyncState& state, const nlohmann::ordered_json& json) {
  EXPECT_EQ(optional_json(state.last_success_ts), json["last_success_ts"]);
  EXPECT_EQ(state.consecutive_failures, json["consecutive_failures"]);
  EXPECT_EQ(optional_json(state.last_failure_ts), json["last_failure_ts"]);
  EXPECT_EQ(optional_json(state.last_failure_reason), json["last_failure_reason"]);
  EXPECT_EQ(optional_json(state.next_retry_after_ts), json["next_retry_after_ts"]);
}

TEST_F(Tool, TheLibrarysReadCallsGiveTheValuesOfTheToolsJson) {
  ok({"sync", "enable", remote_url()});
  commit("quill", "a.md", "pushed");
  ok({"sync", "disable"});
  commit("quill", "b.md", "kept back");
  commit("wren", "c.md", "never pushed");
  ok({"ensure", "robin"});
  git({"-C", path_text(worktree("robin")), "checkout", "-q", "--detach"});
  // A failure of wren's branch alone, in its own record.
  detail::AgentSyncRecord failed;
  failed.consecutive_failures = 2;
  failed.last_failure_ts = "2024-05-01T10:00:00Z";
  failed.last_failure_reason = "nonzero: remote: refused";
  failed.next_retry_after_ts = "2024-05-01T10:05:00Z";
  write_file(detail::agent_sync_record_path("wren"), detail::encode_agent_sync_record(failed));

  const std::string agents_text = ok({"agents", "--json"});
  auto agents = list_agents();
  ASSERT_TRUE(agents) << agents.error().debug();
  EXPECT_EQ(agents_json(*agents) + "\n", agents_text);
  const auto document = nlohmann::ordered_json::parse(agents_text);
  ASSERT_EQ(agents->size(), document["agents"].size());
  ASSERT_EQ(agents->size(), 3u);
  for (std::size_t i = 0; i < agents->size(); ++i) {
    const AgentSummary& agent = (*agents)[i];
    const auto& json = document["agents"][i];
    SCOPED_TRACE(agent.id);
    EXPECT_EQ(agent.id, json["id"]);
    EXPECT_EQ(optional_json(agent.branch), json["branch"]);
    EXPECT_EQ(path_text(agent.worktree), json["worktree"]);
    ASSERT_TRUE(agent.last_commit);
    expect_same_commit(*agent.last_commit, json["last_commit"]);
    EXPECT_EQ(agent.unpushed ? nlohmann::ordered_json(*agent.unpushed) : nullptr, json["unpushed"]);
    expect_same_record(agent.sync, json["sync"]);

    auto one = agent_status(agent.id);
    ASSERT_TRUE(one) << one.error().debug();
    EXPECT_EQ(agent_status_json(*one),
              nlohmann::ordered_json({{"schema", 1}, {"agent", json}}).dump(2));
  }
  // What each case shows, so that the comparison above covers them all.
  EXPECT_EQ((*agents)[0].id, "quill");
  EXPECT_EQ((*agents)[0].unpushed, 1u);
  EXPECT_EQ((*agents)[1].id, "robin");
  EXPECT_EQ((*agents)[1].branch, std::nullopt);
  EXPECT_EQ((*agents)[2].id, "wren");
  EXPECT_EQ((*agents)[2].unpushed, std::nullopt);
  EXPECT_EQ((*agents)[2].sync.unpushed, 1u);
  EXPECT_EQ((*agents)[2].sync.consecutive_failures, 2u);

  const std::string log_text = ok({"log", "quill", "--json"});
  auto commits = agent_log("quill");
  ASSERT_TRUE(commits) << commits.error().debug();
  EXPECT_EQ(agent_log_json("quill", *commits) + "\n", log_text);
  const auto log = nlohmann::ordered_json::parse(log_text);
  ASSERT_EQ(commits->size(), 3u);
  ASSERT_EQ(log["commits"].size(), 3u);
  for (std::size_t i = 0; i < commits->size(); ++i) {
    const StampedCommit& stamped = (*commits)[i];
    const auto& json = log["commits"][i];
    expect_same_commit(stamped.commit, json);
    EXPECT_EQ(optional_json(stamped.machine), json["machine"]);
    EXPECT_EQ(optional_json(stamped.project), json["project"]);
    EXPECT_EQ(optional_json(stamped.branch), json["branch"]);
    EXPECT_EQ(optional_json(stamped.head_sha), json["head_sha"]);
    EXPECT_EQ(optional_json(stamped.head_subject), json["head_subject"]);
  }
  EXPECT_EQ((*commits)[0].project, "project");
  EXPECT_EQ((*commits)[2].machine, std::nullopt) << "the seed commit";
  auto newest = agent_log("quill", 1);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ(newest->front().commit.id, (*commits)[0].commit.id);

  auto state = agent_sync_state("wren");
  ASSERT_TRUE(state);
  EXPECT_EQ(sync_status_json(load_sync_settings(), store_origin_url(), &*state) + "\n",
            ok({"sync", "status", "wren", "--json"}));
  EXPECT_EQ(sync_status_json(load_sync_settings(), store_origin_url()) + "\n",
            ok({"sync", "status", "--json"}));
}

TEST_F(Tool, TheLibrarysReadCallsRefuseABadIdAndAnAgentWithoutAWorktree) {
  ok({"ensure", "quill"});
  struct Case {
    std::string id;
    TrackedError::Kind kind;
  };
  for (const Case& c :
       {Case{"a b", TrackedError::Kind::InvalidId}, Case{"../quill", TrackedError::Kind::InvalidId},
        Case{"wren", TrackedError::Kind::WorktreeFailed}}) {
    auto status = agent_status(c.id);
    ASSERT_FALSE(status) << c.id;
    EXPECT_EQ(status.error().kind(), c.kind) << c.id;
    auto log = agent_log(c.id);
    ASSERT_FALSE(log) << c.id;
    EXPECT_EQ(log.error().kind(), c.kind) << c.id;
  }
  EXPECT_FALSE(fs::exists(worktree("wren"))) << "a read call makes no worktree";
}

TEST_F(Tool, ABrokenEnvironmentExits3WithTheMessage) {
  write_file(home_ / "file", "");
  testing::ScopedEnv broken("ORV_HOME", path_text(home_ / "file" / "home"));
  const std::vector<std::vector<std::string>> commands = {{"home"},
                                                          {"ensure", "quill"},
                                                          {"commit", "quill", "a.md"},
                                                          {"sync", "status"},
                                                          {"sync", "status", "quill"},
                                                          {"sync", "enable", "/r.git"},
                                                          {"sync", "disable"},
                                                          {"sync", "now", "quill"},
                                                          {"sync", "now", "--all"},
                                                          {"agents"},
                                                          {"agents", "--json"},
                                                          {"log", "quill"}};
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

#ifndef _WIN32
// The manual page and the completions the build wrote, next to what the tool says now.
const std::vector<std::pair<std::string, std::string>> kGenerated = {{"man", "orv-tracked.1"},
                                                                     {"bash", "orv-tracked.bash"},
                                                                     {"zsh", "_orv-tracked"},
                                                                     {"fish", "orv-tracked.fish"}};

TEST_F(Tool, TheBuildWritesTheManualPageAndCompletionsTheToolGenerates) {
  for (const auto& [kind, file] : kGenerated) {
    const std::string generated = ok({"__generate", kind});
    EXPECT_NE(generated, "") << kind;
    EXPECT_EQ(read_file(fs::path(ORV_TRACKED_DOCS_DIR) / file), generated) << kind;
  }
  const std::string page = ok({"__generate", "man"});
  for (const std::string command :
       {"orv-tracked home", "orv-tracked commit", "orv-tracked sync status", "orv-tracked log"}) {
    std::string escaped;
    for (const char c : command)
      escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(page.find(escaped), std::string::npos) << command;
  }
  // Named once, where the page says how it was made: the command itself is hidden.
  const std::size_t named = page.find("__generate");
  EXPECT_EQ(named, page.find("__generate` from"));
  EXPECT_EQ(page.find("__generate", named + 1), std::string::npos) << page;
  EXPECT_FALSE(fs::exists(home())) << "generating touches no store";
}

TEST_F(Tool, TheManualPageReadsWithoutAWarning) {
  if (testing::run_command({"sh", "-c", "command -v groff"}).exit_code != 0) {
    GTEST_SKIP() << "groff is not installed";
  }
  const fs::path page = fs::path(ORV_TRACKED_DOCS_DIR) / "orv-tracked.1";
  CommandResult checked =
      testing::run_command({"groff", "-man", "-Tutf8", "-ww", "-z", path_text(page)});
  EXPECT_EQ(checked.exit_code, 0);
  EXPECT_EQ(checked.err, "");
}

TEST_F(Tool, BashCompletesTheToolsCommandsAndOptions) {
  const fs::path script = fs::path(ORV_TRACKED_DOCS_DIR) / "orv-tracked.bash";
  const struct {
    std::string words;  // the command line up to the cursor, the last word being completed
    std::string offered;
  } cases[] = {
      {"orv-tracked com", "commit"},
      {"orv-tracked ''", "home ensure commit sync agents log help"},
      {"orv-tracked -", "-V --version -h --help"},
      {"orv-tracked sync ''", "status enable disable now"},
      {"orv-tracked sync status --j", "--json"},
      {"orv-tracked sync now -", "-h --help --force --all --json"},
      {"orv-tracked log quill -", "-h --help -n --max-count --json"},
      {"orv-tracked log quill -n ''", ""},
      {"orv-tracked commit quill -m ''", ""},
      {"orv-tracked commit quill -- -", ""},
      {"orv-tracked help sy", "sync"},
      {"orv-tracked __gen", ""},
  };
  for (const auto& c : cases) {
    const std::string shell = "source '" + path_text(script) +
                              "'\n"
                              "complete -p orv-tracked\n"
                              "COMP_WORDS=(" +
                              c.words +
                              ")\n"
                              "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                              "_orv_tracked\n"
                              "echo \"${COMPREPLY[*]}\"\n";
    CommandResult result = testing::run_command({"bash", "--norc", "--noprofile", "-c", shell});
    EXPECT_EQ(result.exit_code, 0) << c.words << ": " << result.err;
    EXPECT_EQ(result.err, "") << c.words;
    EXPECT_EQ(result.out, "complete -F _orv_tracked orv-tracked\n" + c.offered + "\n") << c.words;
  }
}

TEST_F(Tool, InstallPutsTheManualPageAndCompletionsInTheirPlaces) {
  if (!ORV_TRACKED_INSTALL) GTEST_SKIP() << "built without install rules";
  const fs::path prefix = home_ / "prefix";
  CommandResult installed =
      testing::run_command({ORV_CMAKE_COMMAND, "--install", ORV_BUILD_DIR, "--component",
                            "orv-tracked", "--prefix", path_text(prefix)});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const std::vector<std::pair<std::string, fs::path>> places = {
      {"man", prefix / "share" / "man" / "man1" / "orv-tracked.1"},
      {"bash", prefix / "share" / "bash-completion" / "completions" / "orv-tracked"},
      {"zsh", prefix / "share" / "zsh" / "site-functions" / "_orv-tracked"},
      {"fish", prefix / "share" / "fish" / "vendor_completions.d" / "orv-tracked.fish"}};
  for (const auto& [kind, place] : places) {
    ASSERT_TRUE(fs::exists(place)) << place << "\n" << installed.out;
    EXPECT_EQ(read_file(place), ok({"__generate", kind})) << kind;
  }
  EXPECT_TRUE(fs::exists(prefix / "bin" / "orv-tracked"));
}
#endif

}  // namespace
}  // namespace orv

namespace orv {
namespace {

using Json = nlohmann::ordered_json;

// ---- Machine-readable results of the write commands --------------------------------------

class ToolWriteJson : public Tool {
 protected:
  // A command run with --json: its standard output must be exactly one JSON document.
  Json document(const std::vector<std::string>& args, int status) {
    CommandResult result = run(args);
    EXPECT_EQ(result.exit_code, status) << result.err;
    EXPECT_TRUE(Json::accept(result.out)) << result.out;
    if (!Json::accept(result.out)) return Json();
    err_ = result.err;
    return Json::parse(result.out);
  }
  std::string err_;
};

const std::vector<std::string> kReportMembers = {
    "succeeded",  "gate",          "retry_after_ts", "fetch",    "rebase",    "push",
    "lost_races", "failure_scope", "failure_reason", "recorded", "held_back", "clashes"};

TEST_F(ToolWriteJson, EnsureCommitSyncNowAndEnableSayWhatTheyDid) {
  const Json ensured = document({"ensure", "quill", "--json"}, 0);
  EXPECT_EQ(keys(ensured), (std::vector<std::string>{"schema", "agent", "branch", "worktree"}));
  EXPECT_EQ(ensured["schema"], 1);
  EXPECT_EQ(ensured["branch"], "a-quill");
  EXPECT_EQ(ensured["worktree"], path_text(worktree("quill")));

  // Sync not enabled yet: the commit stands, its sync says which gate stopped it.
  write_file(worktree("quill") / "a.md", "a\n");
  const Json first = document({"commit", "quill", "--json", "-m", "first", "a.md"}, 0);
  EXPECT_EQ(keys(first), (std::vector<std::string>{"schema", "agent", "branch", "commit_id",
                                                   "short_id", "subject", "sync"}));
  EXPECT_EQ(first["commit_id"], git({"-C", path_text(worktree("quill")), "rev-parse", "HEAD"}));
  EXPECT_EQ(first["short_id"], first["commit_id"].get<std::string>().substr(0, 7));
  EXPECT_EQ(first["subject"], "first");
  EXPECT_EQ(keys(first["sync"]), kReportMembers);
  EXPECT_EQ(first["sync"]["gate"], "not_enabled");
  EXPECT_EQ(first["sync"]["succeeded"], false);
  EXPECT_EQ(first["sync"]["push"], Json::parse(R"({"ran": false, "error": null})"));

  const Json enabled = document({"sync", "enable", "--json", remote_url()}, 0);
  EXPECT_EQ(enabled, Json::parse(R"({"schema": 1, "remote_url": ")" + remote_url() +
                                 R"(", "origin": {"change": "added", "previous_url": null}})"));

  write_file(worktree("quill") / "a.md", "b\n");
  const Json second = document({"commit", "quill", "--json", "-m", "second", "a.md"}, 0);
  EXPECT_EQ(second["sync"]["gate"], "run");
  EXPECT_EQ(second["sync"]["succeeded"], true);
  EXPECT_EQ(second["sync"]["push"], Json::parse(R"({"ran": true, "error": null})"));
  EXPECT_EQ(git({"-C", remote_url(), "rev-parse", "a-quill"}), second["commit_id"]);

  const Json synced = document({"sync", "now", "quill", "--json"}, 0);
  EXPECT_EQ(keys(synced), (std::vector<std::string>{"schema", "agent", "sync"}));
  EXPECT_EQ(synced["agent"], "quill");
  EXPECT_EQ(synced["sync"]["succeeded"], true);

  // A sync that runs and fails is a report, exit 1, and the usual line on standard error.
  fs::rename(remote_, home_ / "moved.git");
  const Json failed = document({"sync", "now", "quill", "--json"}, 1);
  EXPECT_EQ(failed["sync"]["succeeded"], false);
  EXPECT_EQ(failed["sync"]["fetch"]["error"]["code"], "git_failed");
  EXPECT_EQ(failed["sync"]["failure_scope"], "remote");
  EXPECT_NE(err_.find("orv-tracked: "), std::string::npos);
  // Now backing off: the gate that stopped it.
  const Json stopped = document({"sync", "now", "quill", "--json"}, 1);
  EXPECT_EQ(stopped["sync"]["gate"], "backing_off");
  EXPECT_TRUE(stopped["sync"]["retry_after_ts"].is_string());
  EXPECT_EQ(stopped["sync"]["fetch"]["ran"], false);
}

// Under --json a failure is a document with its code on standard output, beside the usual line
// on standard error and the usual exit status.
TEST_F(ToolWriteJson, AFailureIsADocumentWithItsCode) {
  ok({"ensure", "quill"});
  write_file(worktree("quill") / "a.md", "a\n");
  ok({"commit", "quill", "-m", "first", "a.md"});
  const struct {
    std::vector<std::string> args;
    std::string code;
  } cases[] = {
      {{"commit", "quill", "--json", "-m", "again", "a.md"}, "nothing_to_commit"},
      {{"commit", "quill", "--json", "-m", "m", "missing.md"}, "git_failed"},
      {{"commit", "a b", "--json", "-m", "m", "a.md"}, "invalid_id"},
      {{"ensure", "a b", "--json"}, "invalid_id"},
      {{"sync", "now", "a b", "--json"}, "invalid_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.code);
    const Json failed = document(c.args, 1);
    EXPECT_EQ(keys(failed), (std::vector<std::string>{"schema", "error"}));
    EXPECT_EQ(keys(failed["error"]), (std::vector<std::string>{"code", "message"}));
    EXPECT_EQ(failed["error"]["code"], c.code);
    const std::string message = failed["error"]["message"];
    EXPECT_NE(err_.find("orv-tracked: " + message.substr(0, message.find('\n'))), std::string::npos)
        << err_;
  }
  CommandResult refused = run({"commit", "quill", "--json", "--stdin", "-m", "m", "../out.md"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(Json::parse(refused.out)["error"]["code"], "path_refused");
}

}  // namespace
}  // namespace orv
