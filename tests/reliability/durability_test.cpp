// What a power cut may not take: a traced commit with its sync shows every file the library
// replaces flushed before its rename and its directory after, and every git it starts carrying
// git's flushing settings; a store an earlier cut left damaged is named, with how to repair it,
// and never committed on top of.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "orv/home.hpp"
#include "orv/tracked.hpp"
#include "platform/fs.hpp"
#include "reliability/driver_process.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::read_file;
using testing::write_file;

constexpr const char* kAgent = "quill";

fs::path seed_dir() {
  return tracked_dir() / "seed";
}

#ifndef _WIN32
// One system call as strace printed it, in the order its thread made them.
struct Call {
  std::string name;
  std::vector<std::string> strings;  // the quoted arguments, unescaped only for \" and \\.
  std::string raw;                   // the whole line
  long result = -1;
};

std::vector<std::string> quoted_strings(const std::string& line) {
  std::vector<std::string> strings;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    std::string text;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      text += line[i];
    }
    strings.push_back(std::move(text));
  }
  return strings;
}

std::vector<Call> read_trace(const fs::path& file) {
  static const std::regex kLine(R"(^([a-z0-9_]+)\((.*)\)\s+=\s+(-?\d+).*$)");
  std::vector<Call> calls;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    calls.push_back({m[1], quoted_strings(m[2]), line, std::stol(m[3])});
  }
  return calls;
}

// The first number after the opening parenthesis: the descriptor of fsync(5), fdatasync(5).
long first_number(const std::string& raw) {
  return std::stol(raw.substr(raw.find('(') + 1));
}

// What one thread or process of the traced run did that this test checks.
struct Process {
  std::vector<Call> calls;
  std::optional<Call> exec;  // its successful execve, if it made one
};

std::vector<Process> read_traces(const fs::path& dir) {
  std::vector<Process> processes;
  for (const auto& entry : fs::directory_iterator(dir)) {
    Process process;
    process.calls = read_trace(entry.path());
    for (const auto& call : process.calls) {
      if (call.name == "execve" && call.result == 0) process.exec = call;
    }
    processes.push_back(std::move(process));
  }
  return processes;
}

// Every replacement of `target_name` in the process: the temporary file it renamed was created
// exclusively without following links, flushed before the rename, and the directory after.
// Gives how many there were.
int check_replacements(const Process& process, const std::string& target_name) {
  int replacements = 0;
  const auto& calls = process.calls;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& rename = calls[i];
    if (rename.name.rfind("rename", 0) != 0 || rename.result != 0 || rename.strings.size() != 2) {
      continue;
    }
    const fs::path from = rename.strings[0], to = rename.strings[1];
    if (to.filename() != target_name) continue;
    ++replacements;
    SCOPED_TRACE(rename.raw);
    // The last open of the temporary name before the rename, and a flush of its descriptor
    // between the two.
    std::optional<std::size_t> opened;
    for (std::size_t j = 0; j < i; ++j) {
      if (calls[j].name == "openat" && !calls[j].strings.empty() &&
          calls[j].strings[0] == from.string() && calls[j].result >= 0) {
        opened = j;
      }
    }
    if (!opened) {
      ADD_FAILURE() << "the temporary file's open is not in the trace";
      continue;
    }
    const Call& open = calls[*opened];
    EXPECT_NE(open.raw.find("O_EXCL"), std::string::npos) << open.raw;
    EXPECT_NE(open.raw.find("O_NOFOLLOW"), std::string::npos) << open.raw;
    bool flushed = false;
    for (std::size_t j = *opened + 1; j < i; ++j) {
      flushed = flushed || ((calls[j].name == "fdatasync" || calls[j].name == "fsync") &&
                            first_number(calls[j].raw) == open.result && calls[j].result == 0);
    }
    EXPECT_TRUE(flushed) << "not flushed before its rename: " << from;
    // After the rename: the directory opened and flushed.
    bool directory_flushed = false;
    for (std::size_t j = i + 1; j < calls.size() && !directory_flushed; ++j) {
      if (calls[j].name != "openat" || calls[j].strings.empty() ||
          fs::path(calls[j].strings[0]) != to.parent_path() || calls[j].result < 0) {
        continue;
      }
      for (std::size_t k = j + 1; k < calls.size(); ++k) {
        if (calls[k].name == "fsync" && first_number(calls[k].raw) == calls[j].result) {
          directory_flushed = true;
          break;
        }
      }
    }
    EXPECT_TRUE(directory_flushed)
        << "directory not flushed after the rename: " << to.parent_path();
  }
  return replacements;
}

#endif

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = home_ / "remote.git";
    git({"init", "-q", "--bare", testing::path_text(remote_)});
    ASSERT_TRUE(testing::save_enabled_sync(testing::path_text(remote_)));
    auto worktree = ensure_worktree(kAgent);
    ASSERT_TRUE(worktree) << worktree.error().debug();
    worktree_ = *worktree;
  }

  std::string commit(const std::string& name, const std::string& bytes) {
    write_file(worktree_ / name, bytes);
    auto made = commit_agent_payload(kAgent, {name}, "payload " + name);
    EXPECT_TRUE(made) << made.error().debug();
    return git({"-C", testing::path_text(worktree_), "rev-parse", "HEAD"});
  }

  testing::IsolatedHome home_;
  fs::path remote_, worktree_;
};

#ifndef _WIN32
// Traced with strace: system calls as Linux names them.
TEST_F(Durability, ACommitAndItsSyncFlushEveryFileTheyReplaceAndEveryGitRunIsDurable) {
  if (testing::run_command({"/bin/sh", "-c", "command -v strace >/dev/null"}).exit_code != 0) {
    GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh installs it)";
  }
  commit("first.md", "first\n");
  // The remote moves on meanwhile, so that the traced sync replays and journals its step.
  testing::push_from_another_clone(remote_, "a-quill", home_ / "elsewhere", "remote.md", "remote\n",
                                   "from elsewhere");

  // A recent success stands for a minute; without one the traced sync writes the agent's record.
  fs::remove(tracked_dir() / "agents" / "quill.sync.json");

  const fs::path traces = home_ / "traces";
  fs::create_directories(traces);
  // LeakSanitizer cannot work under ptrace; a sanitized build's driver then ends in error.
  testing::ScopedEnv no_leak_check("ASAN_OPTIONS", "detect_leaks=0");
  const auto traced = testing::run_command(
      {"strace", "-ff", "-qq", "-v", "-s", "4096", "-o", (traces / "t").string(), "-e",
       "trace=openat,rename,renameat,renameat2,fsync,fdatasync,execve", ORV_COMMIT_DRIVER_EXE,
       kAgent, "1", "traced"});
  ASSERT_EQ(traced.exit_code, 0) << traced.out << traced.err;
  ASSERT_NE(traced.out.find("ok traced 0"), std::string::npos) << traced.out;
  // The sync replayed the commit onto the remote's and pushed it.
  EXPECT_EQ(git({"--git-dir", remote_.string(), "log", "-1", "--format=%s", "a-quill"}),
            "traced 0");

  const std::string exec_path = git({"--exec-path"});
  std::map<std::string, int> replaced;
  std::set<std::string> git_commands;
  for (const Process& process : read_traces(traces)) {
    if (process.exec && process.exec->strings.size() > 1 &&
        fs::path(process.exec->strings[0]).filename() == "git" &&
        fs::path(process.exec->strings[0]).parent_path() != fs::path(exec_path)) {
      // A git the library started (git's own children run from its exec path, and inherit
      // the settings in their environment).
      const std::string& line = process.exec->raw;
      SCOPED_TRACE(line.substr(0, line.find("], ")));
      const auto& args = process.exec->strings;
      const auto has = [&](const std::string& setting) {
        for (std::size_t i = 1; i + 1 < args.size(); ++i) {
          if (args[i] == "-c" && args[i + 1] == setting) return true;
        }
        return false;
      };
      EXPECT_TRUE(has("core.fsync=committed"));
      EXPECT_TRUE(has("core.fsyncMethod=batch"));
      for (const auto& arg : args) {
        if (arg == "add" || arg == "commit" || arg == "fetch" || arg == "push" ||
            arg == "update-ref" || arg == "commit-tree" || arg == "write-tree") {
          git_commands.insert(arg);
        }
      }
      continue;
    }
    if (process.exec && fs::path(process.exec->strings[0]).filename() != "commit_driver") {
      continue;  // what git started (hooks, helpers): not the library's writes
    }
    for (const char* name : {"settings.json", "quill.sync.json", "orv-sync-journal"}) {
      replaced[name] += check_replacements(process, name);
    }
  }
  // Each of the library's records was replaced in the traced run, so each was checked.
  EXPECT_GE(replaced["settings.json"], 1);
  EXPECT_GE(replaced["quill.sync.json"], 1);
  EXPECT_GE(replaced["orv-sync-journal"], 1);
  // The runs that write objects and refs were among those checked.
  for (const char* command : {"add", "commit", "fetch", "push", "update-ref"}) {
    EXPECT_TRUE(git_commands.count(command)) << command;
  }
}

#endif

// A cut before this version flushed its writes can leave a loose object or a ref empty.
TEST_F(Durability, AnEmptyObjectAtTheTipIsNamedAndNothingIsCommittedOnTopOfIt) {
  const std::string tip = commit("first.md", "first\n");
  ASSERT_EQ(tip.size(), 40u);
  const fs::path object = seed_dir() / "objects" / tip.substr(0, 2) / tip.substr(2);
  ASSERT_TRUE(fs::is_regular_file(object));
  fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
  write_file(object, "");

  write_file(worktree_ / "second.md", "second\n");
  auto made = commit_agent_payload(kAgent, {"second.md"}, "on a broken tip");
  ASSERT_FALSE(made) << "committed";
  const std::string message = made.error().message();
  EXPECT_EQ(made.error().code(), ErrorCode::StoreDamaged) << message;
  EXPECT_NE(message.find("the store is damaged: object file"), std::string::npos) << message;
  EXPECT_NE(message.find(tip.substr(0, 2) + "/" + tip.substr(2) + " is empty"), std::string::npos)
      << message;
  EXPECT_NE(message.find("To repair: move that file aside"), std::string::npos) << message;
  EXPECT_EQ(read_file(seed_dir() / "refs" / "heads" / "a-quill"), tip + "\n");
  EXPECT_EQ(fs::file_size(object), 0u);
}

TEST_F(Durability, ARefLeftWithoutAnIdIsNamedAndStaysAsItWas) {
  commit("first.md", "first\n");
  const fs::path ref = seed_dir() / "refs" / "heads" / "a-quill";
  ASSERT_TRUE(fs::is_regular_file(ref));
  for (const std::string damaged : {"", "\n\n", "6f1e2a\n"}) {
    SCOPED_TRACE(testing::path_text(ref) + " holding " + std::to_string(damaged.size()) + " bytes");
    write_file(ref, damaged);
    write_file(worktree_ / "second.md", "second\n");
    auto made = commit_agent_payload(kAgent, {"second.md"}, "on a broken ref");
    ASSERT_FALSE(made) << "committed";
    const std::string message = made.error().message();
    EXPECT_EQ(made.error().code(), ErrorCode::StoreDamaged) << message;
    EXPECT_NE(message.find("the store is damaged: the ref refs/heads/a-quill (" +
                           testing::path_text(ref) + ") holds no commit id"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("git update-ref refs/heads/a-quill <id>"), std::string::npos) << message;
    EXPECT_EQ(read_file(ref), damaged) << "the damaged ref was written over";
  }
}

TEST_F(Durability, ATruncatedIndexIsNamedWithHowToRebuildIt) {
  commit("first.md", "first\n");
  const fs::path index = platform::path_from_utf8(git({"-C", testing::path_text(worktree_),
                                                       "rev-parse", "--absolute-git-dir"})) /
                         "index";
  for (const std::string& truncated : {std::string(), read_file(index).substr(0, 30)}) {
    SCOPED_TRACE(std::to_string(truncated.size()) + " bytes left");
    write_file(index, truncated);
    write_file(worktree_ / "second.md", "second\n");
    auto made = commit_agent_payload(kAgent, {"second.md"}, "on a broken index");
    ASSERT_FALSE(made) << "committed";
    const std::string message = made.error().message();
    EXPECT_EQ(made.error().code(), ErrorCode::StoreDamaged) << message;
    EXPECT_NE(message.find("the store is damaged: the worktree's index is truncated or corrupt"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("run `git reset` in the worktree"), std::string::npos) << message;
    EXPECT_EQ(git({"-C", testing::path_text(seed_dir()), "log", "-1", "--format=%s", "a-quill"}),
              "payload first.md");
  }
}

}  // namespace
}  // namespace orv
