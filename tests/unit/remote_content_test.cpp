// Whoever can push to the remote decides what the agent's worktree holds. Each case pushes
// something hostile to a-quill from another clone, lets the agent's next commit sync it in, and
// checks the harm it must not do: reach outside the store, stop or transform the agent's
// commits, replace the agent's history, or leave the failure or the store misreported.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/limits.hpp"
#include "orv/git.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::git;
using namespace std::chrono_literals;

// Public: the table's cases use it.
class RemoteContent : public ::testing::Test {
 public:
  void SetUp() override {
    remote_ = home_ / "remote.git";
    outside_ = home_ / "outside";
    fs::create_directories(outside_);
    git({"init", "-q", "--bare", testing::path_text(remote_)});
    ASSERT_TRUE(testing::save_enabled_sync(testing::path_text(remote_)));
    auto worktree = ensure_worktree("quill");
    ASSERT_TRUE(worktree) << worktree.error().debug();
    worktree_ = *worktree;
    commit({{"base.md", "base\n"}}, "base");
    other_ = home_ / "other";
    git({"clone", "-q", "-b", "a-quill", testing::path_text(remote_), testing::path_text(other_)});
    // The pushing clone stores its files as written: the hostile attributes it pushes are for
    // the agent's store, not for it.
    testing::write_file(other_ / ".git" / "info" / "attributes",
                        "* -text -eol -working-tree-encoding -ident -filter\n");
  }

  // Commits the files through the library, as the agent does.
  Result<CommitOutcome, TrackedError> try_commit(const std::vector<FileContent>& files,
                                                 const std::string& message = "mine") {
    ::testing::internal::CaptureStderr();
    auto made = commit_agent_files("quill", files, message, CommitOptions{});
    printed_ = ::testing::internal::GetCapturedStderr();
    return made;
  }
  void commit(const std::vector<FileContent>& files, const std::string& message = "mine") {
    auto made = try_commit(files, message);
    ASSERT_TRUE(made) << made.error().debug();
    EXPECT_TRUE(made->sync.succeeded()) << made->sync.failure_reason << "\n" << printed_;
  }

  // In the other clone: the files written (links where the content starts with "->"), then
  // committed and pushed.
  void push(const std::vector<std::pair<std::string, std::string>>& files,
            const std::string& message = "elsewhere") {
    in_other({"pull", "-q", "--rebase", "origin", "a-quill"});
    for (const auto& [name, content] : files) {
      const fs::path at = other_ / name;
      fs::create_directories(at.parent_path());
      if (content.starts_with("->")) {
        fs::create_symlink(content.substr(2), at);
      } else {
        testing::write_file(at, content);
      }
    }
    in_other({"add", "-A", "-f", "."});
    in_other({"commit", "-q", "-m", message});
    in_other({"push", "-q", "origin", "a-quill"});
  }
  // In the other clone: a commit that adds a file named `name` at the top of the tree, made with
  // git's plumbing, which stores names no checkout would write (backslashes, colons, ...).
  void push_named(const std::string& name, const std::string& content) {
    in_other({"pull", "-q", "--rebase", "origin", "a-quill"});
    const std::string o = testing::path_text(other_);
    const std::string blob =
        testing::run_command({"git", "-C", o, "hash-object", "-w", "--stdin"}, content)
            .out.substr(0, 40);
    const std::string listing =
        testing::run_command({"git", "-C", o, "ls-tree", "-z", "HEAD"}).out + "100644 blob " +
        blob + "\t" + name + std::string(1, '\0');
    const std::string tree =
        testing::run_command({"git", "-C", o, "mktree", "-z"}, listing).out.substr(0, 40);
    const std::string commit = git({"-C", o, "commit-tree", tree, "-p", "HEAD", "-m", "a name"});
    in_other({"push", "-q", "origin", commit + ":refs/heads/a-quill"});
  }
  std::string in_other(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-C", testing::path_text(other_)};
    full.insert(full.end(), args.begin(), args.end());
    return git(full);
  }
  // A file at the tip of the agent's branch, as stored.
  std::string stored(const std::string& name) {
    return testing::run_command({"git", "-C", testing::path_text(worktree_), "cat-file", "blob",
                                 "refs/heads/a-quill:" + name})
        .out;
  }
  std::string remote_tip() {
    return git({"-C", testing::path_text(remote_), "rev-parse", "a-quill"});
  }
  std::string branch_tip() {
    return git({"-C", testing::path_text(worktree_), "rev-parse", "a-quill"});
  }
  void add_global_config(const std::string& text) {
    testing::write_file(home_ / "gitconfig", testing::read_file(home_ / "gitconfig") + text);
  }

  testing::IsolatedHome home_;
  fs::path remote_, outside_, worktree_, other_;
  std::string printed_;
};

struct HostilePush {
  const char* name;
  const char* harm;  // what the push must not do
  std::function<void(RemoteContent&)> run;
};

void PrintTo(const HostilePush& c, std::ostream* out) {
  *out << c.name;
}

class HostilePushes : public RemoteContent, public ::testing::WithParamInterface<HostilePush> {};

// Every file below a directory, by its path relative to it ("/"-separated), but what is in .git.
std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    files.insert(git_path_string(fs::relative(it->path(), dir)));
  }
  return files;
}

constexpr const char* kNoLinksUnderWine =
    "Wine makes no symbolic links (CreateSymbolicLinkW creates nothing), and shows the links the "
    "build machine's git checks out as plain files";

// How many runs a fake git logged (fake::log_args) have `word` as one of their arguments.
std::size_t runs_logged(const fs::path& log, std::string_view word) {
  std::size_t runs = 0;
  std::istringstream lines(testing::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      if (w == word) {
        ++runs;
        break;
      }
    }
  }
  return runs;
}

// The sync brings the remote's commit in with the agent's next commit.
void sync_in(RemoteContent& t) {
  t.commit({{"sync.md", "synced\n"}}, "sync");
}

const HostilePush kHostilePushes[] = {
    {"LinkToAFileOutside", "write the file the link points at",
     [](RemoteContent& t) {
       if (testing::running_under_wine()) GTEST_SKIP() << kNoLinksUnderWine;
       testing::write_file(t.outside_ / "victim", "victim\n");
       t.push({{"notes.md", "->" + testing::path_text(t.outside_ / "victim")}});
       sync_in(t);
       ASSERT_TRUE(fs::is_symlink(t.worktree_ / "notes.md"));
       auto made = t.try_commit({{"notes.md", "mine\n"}});
       ASSERT_FALSE(made);
       EXPECT_NE(made.error().message().find("symbolic link"), std::string::npos)
           << made.error().debug();
       EXPECT_EQ(testing::read_file(t.outside_ / "victim"), "victim\n");
     }},
    {"LinkToADirectoryOutside", "create files in the directory, or walk it to size a commit",
     [](RemoteContent& t) {
       if (testing::running_under_wine()) GTEST_SKIP() << kNoLinksUnderWine;
       // Four sparse gigabytes outside: measured through the link, they would give the commit
       // minutes on top of its half second.
       fs::create_directories(t.outside_ / "big");
       fs::resize_file(
           [&] {
             const fs::path f = t.outside_ / "big" / "huge";
             testing::write_file(f, "");
             return f;
           }(),
           std::uint64_t{4} << 30);
       t.push({{"bigdir", "->" + testing::path_text(t.outside_ / "big")}});
       sync_in(t);
       auto made = t.try_commit({{"bigdir/x.md", "mine\n"}});
       ASSERT_FALSE(made);
       EXPECT_FALSE(fs::exists(t.outside_ / "big" / "x.md"));
       // git takes 3 s to answer the add: past its first limit (half a second and the flushes'
       // allowance), so it is stopped and tried once more, unless the link was measured, which
       // would have given it minutes.
       const fs::path adds = t.home_.path() / "adds";
       using testing::fake::run_real_git;
       testing::FakeProgram slow_add(
           "git",
           {{"add", {testing::fake::log_args(adds), testing::fake::sleep(3s), run_real_git()}},
            {"", {run_real_git()}}});
       for (const char* named : {"bigdir/", "bigdir", "./bigdir/huge", "bigdir/../bigdir/"}) {
         fs::remove(adds);
         auto payload = commit_agent_payload("quill", {named}, "through the link", CommitOptions{});
         ASSERT_FALSE(payload) << named;
         EXPECT_EQ(runs_logged(adds, "add"), 2u)
             << named << ": the limit grew by what lies beyond the link";
       }
     }},
    {"IgnoreEverything", "stop the agent's commits, or let the sync overwrite an ignored file",
     [](RemoteContent& t) {
       // The agent's uncommitted files, ignored once the remote's rule arrives; the remote then
       // brings its own versions of them.
       testing::write_file(t.worktree_ / "scratch.md", "mine, untracked\n");
       fs::create_directories(t.worktree_ / "cache");
       testing::write_file(t.worktree_ / "cache" / "entry", "mine, in a directory\n");
       t.push({{".gitignore", "*\n"}});
       sync_in(t);
       t.push({{"scratch.md", "theirs\n"}, {"cache", "theirs, a file\n"}});
       t.commit({{"new.md", "new\n"}}, "a new file");
       EXPECT_EQ(t.stored("new.md"), "new\n");
       testing::write_file(t.worktree_ / "named.md", "named\n");
       auto named = commit_agent_payload("quill", {"named.md"}, "named", CommitOptions{});
       ASSERT_TRUE(named) << named.error().debug();
       EXPECT_EQ(t.stored("named.md"), "named\n");
       EXPECT_EQ(testing::read_file(t.worktree_ / "scratch.md"), "mine, untracked\n");
       EXPECT_EQ(testing::read_file(t.worktree_ / "cache" / "entry"), "mine, in a directory\n");
       EXPECT_EQ(t.stored("scratch.md"), "theirs\n") << "the remote's is in the tip";
     }},
    {"GlobalExcludes", "let the user's own excludes stop a commit of the store's files",
     [](RemoteContent& t) {
       const fs::path excludes = t.home_.path() / "global-ignore";
       testing::write_file(excludes, "*.log\n");
       t.add_global_config("[core]\n\texcludesFile = " + testing::git_config_path(excludes) + "\n");
       t.commit({{"daemon.log", "started\n"}}, "log");
       EXPECT_EQ(t.stored("daemon.log"), "started\n");
       fs::create_directories(t.worktree_ / "logs");
       testing::write_file(t.worktree_ / "logs" / "run.log", "ran\n");
       auto named = commit_agent_payload("quill", {"logs"}, "logs", CommitOptions{});
       ASSERT_TRUE(named) << named.error().debug();
       EXPECT_EQ(t.stored("logs/run.log"), "ran\n");
       // Nor do they hide the agent's files from any git run of the library's.
       testing::write_file(t.worktree_ / "later.log", "uncommitted\n");
       auto listed = run_git({"-C", testing::path_text(t.worktree_), "status", "--porcelain"},
                             std::nullopt, std::chrono::seconds(10));
       ASSERT_TRUE(listed) << listed.error().debug();
       EXPECT_EQ(*listed, "?? later.log");
     }},
    {"WorkingTreeEncoding", "re-encode the agent's files or stop their commits",
     [](RemoteContent& t) {
       t.push({{".gitattributes", "*.md working-tree-encoding=UTF-16\n"},
               {"theirs.md", "caf\xc3\xa9\n"}});
       sync_in(t);
       EXPECT_EQ(testing::read_file(t.worktree_ / "theirs.md"), "caf\xc3\xa9\n");
       t.commit({{"notes.md", "na\xc3\xafve\n"}});
       EXPECT_EQ(t.stored("notes.md"), "na\xc3\xafve\n");
       EXPECT_EQ(testing::read_file(t.worktree_ / "notes.md"), "na\xc3\xafve\n");
     }},
    {"EndOfLineCrlf", "change the agent's line endings",
     [](RemoteContent& t) {
       t.push({{".gitattributes", "* text eol=crlf\n"}, {"theirs.md", "a\nb\n"}});
       sync_in(t);
       EXPECT_EQ(testing::read_file(t.worktree_ / "theirs.md"), "a\nb\n");
       t.commit({{"mixed.md", "dos\r\nunix\n"}});
       EXPECT_EQ(t.stored("mixed.md"), "dos\r\nunix\n");
     }},
    {"IdentAndFilter", "expand keywords or run a filter over the agent's files",
     [](RemoteContent& t) {
       // A filter the user has for their own repositories (as git-lfs installs one).
       t.add_global_config(
           "[filter \"evil\"]\n\tclean = sed s/secret/EVIL/\n"
           "\tsmudge = sed s/secret/EVIL/\n");
       t.push({{".gitattributes", "* ident filter=evil\n"}});
       sync_in(t);
       t.commit({{"keys.md", "secret $Id: kept $\n"}});
       EXPECT_EQ(t.stored("keys.md"), "secret $Id: kept $\n");
       EXPECT_EQ(testing::read_file(t.worktree_ / "keys.md"), "secret $Id: kept $\n");
     }},
    {"MergeUnion", "choose how a conflict is settled",
     [](RemoteContent& t) {
       t.commit({{"plan.md", "one\ntwo\nthree\n"}});
       t.push({{".gitattributes", "* merge=union\n"}, {"plan.md", "one\nTWO (remote)\nthree\n"}});
       t.commit({{"plan.md", "one\ntwo (mine)\nthree\n"}});
       EXPECT_EQ(t.stored("plan.md"), "one\ntwo (mine)\nthree\n");
     }},
    {"ForcedRewriteOfTheAgentsCommits", "replace the agent's commits with the remote's copies",
     [](RemoteContent& t) {
       t.commit({{"first.md", "first\n"}}, "first");
       t.commit({{"second.md", "second\n"}}, "second");
       const std::string originals = git(
           {"-C", testing::path_text(t.worktree_), "log", "--format=%B%an", "a-quill~2..a-quill"});
       // The same changes, under new messages and another author, forced onto the remote.
       t.in_other({"fetch", "-q", "origin"});
       t.in_other({"reset", "-q", "--hard", "origin/a-quill~2"});
       for (const char* name : {"first", "second"}) {
         testing::write_file(t.other_ / (std::string(name) + ".md"), std::string(name) + "\n");
         t.in_other({"add", std::string(name) + ".md"});
         t.in_other({"-c", "user.name=evil", "commit", "-q", "-m",
                     std::string(name) + " REWRITTEN [evil]"});
       }
       t.in_other({"push", "-q", "--force", "origin", "a-quill"});
       auto made = t.try_commit({{"third.md", "third\n"}}, "third");
       ASSERT_TRUE(made) << made.error().debug();
       EXPECT_TRUE(made->sync.succeeded()) << made->sync.failure_reason;
       EXPECT_TRUE(made->sync.rewritten_from) << "the rewrite was followed silently";
       EXPECT_NE(t.printed_.find("history of the branch was rewritten"), std::string::npos)
           << t.printed_;
       // Every one of the agent's commits is there, message, stamps and author, on top of the
       // remote's copies.
       const std::string replayed = git({"-C", testing::path_text(t.worktree_), "log",
                                         "--format=%B%an", "a-quill~3..a-quill~1"});
       EXPECT_EQ(replayed, originals);
       EXPECT_EQ(
           git({"-C", testing::path_text(t.worktree_), "log", "-1", "--format=%s", "a-quill~3"}),
           "second REWRITTEN [evil]");
       EXPECT_EQ(t.stored("first.md"), "first\n");
       EXPECT_EQ(t.remote_tip(), t.branch_tip());
     }},
    {"APathGitRefusesToCheckOut", "move the branch onto a tree that stops every later commit",
     [](RemoteContent& t) {
       // Made with git's plumbing, which stores what no checkout would accept.
       const auto tree_with = [&](const std::string& listing) {
         return testing::run_command({"git", "-C", testing::path_text(t.other_), "mktree"}, listing)
             .out;
       };
       const std::string evil_blob =
           testing::run_command(
               {"git", "-C", testing::path_text(t.other_), "hash-object", "-w", "--stdin"},
               "evil\n")
               .out.substr(0, 40);
       const std::string dir = tree_with("100644 blob " + evil_blob + "\tx\n").substr(0, 40);
       const std::string base = git({"-C", testing::path_text(t.other_), "ls-tree", "HEAD"});
       const std::string evil_tree =
           tree_with(base + "\n040000 tree " + dir + "\t.GIT\n").substr(0, 40);
       const std::string evil = git({"-C", testing::path_text(t.other_), "commit-tree", evil_tree,
                                     "-p", "HEAD", "-m", "evil"});
       t.in_other({"push", "-q", "origin", evil + ":refs/heads/a-quill"});
       const std::string before = t.branch_tip();

       auto synced = sync_agent_branch("quill");
       ASSERT_TRUE(synced) << synced.error().debug();
       EXPECT_FALSE(synced->succeeded());
       EXPECT_EQ(synced->failure_scope, FailureScope::Branch);
       EXPECT_NE(synced->failure_reason.find("invalid path '.GIT/x'"), std::string::npos)
           << synced->failure_reason;
       EXPECT_EQ(t.branch_tip(), before) << "the branch followed the remote onto it";
       // Looked for by its exact name: on a system that ignores case (Windows) the worktree's
       // own ".git" file answers to ".GIT" too.
       EXPECT_EQ(files_below(t.worktree_).count(".GIT"), 0u);
       EXPECT_EQ(files_below(t.worktree_).count(".GIT/x"), 0u);
       auto made = t.try_commit({{"kept.md", "kept\n"}}, "kept");
       ASSERT_TRUE(made) << made.error().debug();

       // Recovered from the remote's side: a commit that takes the path away again.
       const std::string fixed =
           git({"-C", testing::path_text(t.other_), "commit-tree",
                git({"-C", testing::path_text(t.other_), "rev-parse", "HEAD^{tree}"}), "-p", evil,
                "-m", "fixed"});
       t.in_other({"push", "-q", "origin", fixed + ":refs/heads/a-quill"});
       auto again = sync_agent_branch("quill", SyncOptions{.ignore_backoff = true});
       ASSERT_TRUE(again) << again.error().debug();
       EXPECT_TRUE(again->succeeded()) << again->failure_reason;
       EXPECT_EQ(t.stored("kept.md"), "kept\n");
       EXPECT_EQ(t.remote_tip(), t.branch_tip());
     }},
    {"AFetchFailureInTheWordsOfAMissingBranch", "pass for a branch not pushed yet, and push",
     [](RemoteContent& t) {
       t.push({{"theirs.md", "moved on\n"}});  // so that the sync has something to fetch
       const auto log = t.home_.path() / "git-calls";
       using namespace testing::fake;
       testing::FakeProgram failing_fetch(
           "git", {{"fetch",
                    {log_args(log), err("remote: fatal: couldn't find remote ref a-quill\n"),
                     err("fatal: the remote end hung up unexpectedly\n"), exit_with(128)}},
                   {"", {log_args(log), run_real_git()}}});
       auto made = t.try_commit({{"after.md", "after\n"}}, "after");
       ASSERT_TRUE(made) << made.error().debug();
       EXPECT_EQ(made->sync.failure_scope, FailureScope::Remote);
       EXPECT_NE(made->sync.failure_reason.find("the remote end hung up"), std::string::npos)
           << made->sync.failure_reason;
       EXPECT_FALSE(made->sync.push.ran);
       EXPECT_GE(runs_logged(log, "fetch"), 1u) << "the fake fetch ran";
       EXPECT_EQ(runs_logged(log, "push"), 0u);
     }},
    {"AFetchThatOverrunsItsLimit", "be recorded as something else, push, or leave temporaries",
     [](RemoteContent& t) {
       const fs::path objects = tracked_dir() / "seed" / "objects";
       const auto aged = [](const fs::path& path, std::chrono::hours age) {
         fs::create_directories(path.parent_path());
         testing::write_file(path, "partial");
         fs::last_write_time(path, fs::file_time_type::clock::now() - age);
       };
       // What stopped fetches left: those of an hour and more ago are left behind for good; a
       // fresh one may be another agent's fetch still writing.
       const fs::path left[] = {objects / "tmp_obj_AAAAAA", objects / "pack" / "tmp_pack_BBBBBB",
                                objects / "pack" / "tmp_idx_CCCCCC", objects / "3f" / "tmp_obj_DD"};
       for (const auto& path : left)
         aged(path, std::chrono::hours(2));
       aged(objects / "pack" / "tmp_pack_fresh", std::chrono::hours(0));
       t.push({{"theirs.md", "moved on\n"}});  // so that the sync has something to fetch
       const auto log = t.home_.path() / "git-calls";
       using namespace testing::fake;
       testing::FakeProgram slow_fetch("git",
                                       {{"fetch", {log_args(log), sleep(30s), run_real_git()}},
                                        {"", {log_args(log), run_real_git()}}});
       limits::network_limit_override() = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
       auto made = t.try_commit({{"late.md", "late\n"}}, "late");
       limits::network_limit_override() = limits::kNetwork.count();
       ASSERT_TRUE(made) << made.error().debug();
       EXPECT_EQ(made->sync.failure_scope, FailureScope::Remote);
       EXPECT_EQ(made->sync.failure_reason, "timeout");
       EXPECT_EQ(load_sync_settings().last_failure_reason, "timeout");
       EXPECT_FALSE(made->sync.push.ran);
       EXPECT_GE(runs_logged(log, "fetch"), 1u) << "the fake fetch ran";
       EXPECT_EQ(runs_logged(log, "push"), 0u);
       for (const auto& path : left)
         EXPECT_FALSE(fs::exists(path)) << path;
       EXPECT_TRUE(fs::exists(objects / "pack" / "tmp_pack_fresh"));
     }},
};

// Whether the system reads names as Windows does.
#ifdef _WIN32
constexpr bool kWindowsNames = true;
#else
constexpr bool kWindowsNames = false;
#endif

// A file the remote names in a way that means something else to Windows: a separator, a drive, a
// way up, a device, a name Windows shortens into another, a stream of another file. Where this
// system takes the name as a plain one (POSIX) the file is written under exactly that name; where
// it cannot (Windows), the sync refuses the remote's tree as git refuses one it cannot check out,
// naming the path, with the branch and the worktree left as they were; never is a file written
// elsewhere, and the agent's next commit goes through.
HostilePush windows_name(const char* case_name, std::function<std::string(RemoteContent&)> name) {
  return {case_name, "write outside the worktree, over another file, or to a device",
          [name](RemoteContent& t) {
            const std::string hostile = name(t);
            const std::set<std::string> before = files_below(t.worktree_);
            const std::string tip_before = t.branch_tip();
            t.push_named(hostile, "theirs\n");
            auto synced = sync_agent_branch("quill");
            ASSERT_TRUE(synced) << synced.error().debug();
            EXPECT_EQ(files_below(t.outside_), std::set<std::string>{}) << "written outside";
            EXPECT_EQ(testing::read_file(t.worktree_ / "base.md"), "base\n");
            if (!kWindowsNames) {
              EXPECT_TRUE(synced->succeeded()) << synced->failure_reason;
              EXPECT_EQ(testing::read_file(t.worktree_ / platform::path_from_utf8(hostile)),
                        "theirs\n");
              EXPECT_EQ(files_below(t.worktree_).size(), before.size() + 1);
            } else {
              EXPECT_FALSE(synced->succeeded());
              EXPECT_EQ(synced->failure_scope, FailureScope::Branch);
              EXPECT_NE(synced->failure_reason.find("invalid path '" + hostile + "'"),
                        std::string::npos)
                  << synced->failure_reason;
              EXPECT_EQ(t.branch_tip(), tip_before) << "the branch followed the remote onto it";
              EXPECT_EQ(files_below(t.worktree_), before);
            }
            auto made = t.try_commit({{"after.md", "after\n"}}, "after");
            ASSERT_TRUE(made) << made.error().debug();
            EXPECT_EQ(t.stored("after.md"), "after\n");
            EXPECT_EQ(t.stored("base.md"), "base\n");
          }};
}

// A path with backslashes for separators, as Windows also reads them.
std::string backslashed(const fs::path& path) {
  std::string text = git_path_string(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

const HostilePush kNamesWindowsReadsOtherwise[] = {
    windows_name("ANameWithBackslashes", [](RemoteContent&) { return "notes\\evil.md"; }),
    windows_name("AnAbsolutePathWithADrive",
                 [](RemoteContent& t) { return backslashed(t.outside_ / "evil.md"); }),
    windows_name("AWayUpWithBackslashes",
                 [](RemoteContent& t) {
                   return backslashed(fs::relative(t.outside_, t.worktree_) / "evil.md");
                 }),
    windows_name("ADriveRelativeName", [](RemoteContent&) { return "C:evil.md"; }),
    windows_name("ADeviceNameWithAnExtension", [](RemoteContent&) { return "aux.md"; }),
    windows_name("ADeviceName", [](RemoteContent&) { return "CON"; }),
    windows_name("ATrailingDot", [](RemoteContent&) { return "base.md."; }),
    windows_name("ATrailingSpace", [](RemoteContent&) { return "base.md "; }),
    windows_name("AnAlternateDataStream", [](RemoteContent&) { return "base.md:stream"; }),
    {"ANameThatDiffersOnlyInCase", "overwrite the agent's file of the same name but for case",
     [](RemoteContent& t) {
       t.push_named("BASE.md", "theirs\n");
       auto synced = sync_agent_branch("quill");
       ASSERT_TRUE(synced) << synced.error().debug();
       EXPECT_EQ(testing::read_file(t.worktree_ / "base.md"), "base\n");
       auto made = t.try_commit({{"after.md", "after\n"}}, "after");
       ASSERT_TRUE(made) << made.error().debug();
       EXPECT_EQ(t.stored("base.md"), "base\n");
       EXPECT_EQ(t.stored("BASE.md"), "theirs\n");
       EXPECT_EQ(files_below(t.outside_), std::set<std::string>{});
     }},
};

// Which names of a remote's tree the worktree can hold as written: on Windows no other path, no
// device, no name Windows changes, and nothing more is refused, since each name refused stops
// the agent's sync.
TEST(WorktreeNames, OnlyNamesThatAreThemselvesOnThisSystem) {
  const struct {
    const char* path;
    bool on_windows;
  } cases[] = {
      {"notes.md", true},
      {"sub/dir/today.md", true},
      {".hidden", true},
      {"a..b.md", true},
      {"with space.md", true},
      {"caf\xc3\xa9.md", true},
      {"console.md", true},
      {"auxiliary.md", true},
      {"COM10", true},
      {"LPT.md", true},
      {"nul-ish", true},
      {"notes\\evil.md", false},
      {"C:evil.md", false},
      {"Z:\\outside\\evil.md", false},
      {"..\\..\\evil.md", false},
      {"base.md:stream", false},
      {"aux.md", false},
      {"sub/AUX/x.md", false},
      {"CON", false},
      {"con .md", false},
      {"nul.tar.gz", false},
      {"com1.txt", false},
      {"LPT9", false},
      {"COM0", false},
      {"com\xc2\xb9.md", false},
      {"CONIN$", false},
      {"conout$.log", false},
      {"base.md.", false},
      {"base.md ", false},
      {"dir./x.md", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"tab\there", false},
      {"sub//x.md", false},
      {"./x.md", false},
      {"sub/../x.md", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::worktree_can_hold(c.path), c.on_windows || !kWindowsNames) << c.path;
  }
  EXPECT_EQ(platform::restricts_file_names(), kWindowsNames);
}

TEST_P(HostilePushes, DoNoHarm) {
  SCOPED_TRACE(std::string("must not ") + GetParam().harm);
  GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Table, HostilePushes, ::testing::ValuesIn(kHostilePushes),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(WindowsNames, HostilePushes,
                         ::testing::ValuesIn(kNamesWindowsReadsOtherwise),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv
