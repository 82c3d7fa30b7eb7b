/*
 * Exercises migrate_legacy_layout, which moves flat files such as quill.md out of the tracked
 * directory into the agent's own git worktree and commits them there. A test lays out legacy files
 * in an isolated home, runs the migration, compares its count and its standard error with the
 * exact text expected, and then asks git what was committed. ensure_tracked_repo can run the same
 * migration, so the Migration fixture calls it before a test writes its legacy files. Modification
 * times matter too: a legacy file older than its worktree counterpart is set aside instead of
 * moved.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/tracked.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::path_text;
namespace fake = testing::fake;

constexpr const char* kNoLinksUnderWine = "Wine creates no symbolic links";

constexpr const char* kOneMigrated = "migrated 1 agents to forked layout\n";

// The count stays 0 when the migration returns an error, so a test that expects 0 relies on the
// check inside migrate() to tell the two apart.
struct Outcome {
  std::uint32_t count = 0;
  std::string printed;
};

// One migration with standard error captured; an error result fails the test.
Outcome migrate(bool orphan_recovery = true) {
  ::testing::internal::CaptureStderr();
  auto result = migrate_legacy_layout(orphan_recovery);
  // Capturing ends before the result is looked at, so an error result also gives standard error
  // back. GoogleTest allows one capture at a time, and a later migrate() would abort if this one
  // were still open.
  Outcome outcome{0, ::testing::internal::GetCapturedStderr()};
  EXPECT_TRUE(result) << result.error().debug();
  if (result) outcome.count = *result;
  return outcome;
}

fs::path legacy(std::string_view name) {
  return tracked_dir() / platform::path_from_utf8(name);
}

std::string seed() {
  return path_text(tracked_dir() / "seed");
}

// The short names of the branches that begin with a-, such as a-quill, or an empty string when no
// agent has a branch yet.
std::string agent_branches() {
  return git({"-C", seed(), "for-each-ref", "--format=%(refname:short)", "refs/heads/a-*"});
}

// The empty format drops the commit's header and message, which leaves just the names the last
// commit touched, in path order. The git helper gives its output without the final line feed, so
// expected values end without one.
std::string committed_files(std::string_view agent) {
  return git(
      {"-C", path_text(agent_worktree_dir(agent)), "show", "--name-only", "--format=", "HEAD"});
}

std::string commit_count(std::string_view agent) {
  return git({"-C", path_text(agent_worktree_dir(agent)), "rev-list", "--count", "HEAD"});
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(path_text(entry.path().filename()));
  return names;
}

// The legacy files of `name` that the migration set aside, in name order.
std::vector<fs::path> kept_legacy_files(const std::string& name) {
  // A directory is listed in no particular order; the set sorts the paths.
  std::set<fs::path> found;
  for (const auto& entry : fs::directory_iterator(tracked_dir())) {
    // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
    // test.
    if (path_text(entry.path().filename()).rfind(name + ".not-migrated-", 0) == 0) {
      found.insert(entry.path());
    }
  }
  return {found.begin(), found.end()};
}

// Splits text into lines and puts back the line feed getline removes. A last line that had none
// gets one too, so the result cannot show whether the text ended properly. Empty text gives an
// empty list.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line + "\n");
  return out;
}

// A file that can be read but neither renamed nor removed, until destruction. On POSIX chattr +i
// (which needs the capability and a file system that supports it); on Windows another process
// holds it open without delete sharing, as an editor or an antivirus scanner may.
class Unremovable {
 public:
  // The trial removal is the proof: the file counts as held when deleting it fails. When deleting
  // succeeds the file is gone, so a test must ask held() first and skip before it relies on the
  // file.
  explicit Unremovable(fs::path path) : path_(std::move(path)) {
#ifdef _WIN32
    holder_.emplace(path_);
    held_ = holder_->held() && !fs::remove(path_, error_);
#else
    // Only held when deleting really fails: some file systems accept the flag and ignore it.
    held_ = chattr("+i") && !fs::remove(path_, error_);
#endif
  }
  // The flag has to come off again, or the directory holding the file could not be deleted
  // afterwards. A local of this type is destroyed before the fixture's home_, so the order is
  // right without further care.
  ~Unremovable() {
#ifndef _WIN32
    if (held_) chattr("-i");
#endif
  }
  // A copy would clear the flag in its own destructor while the first object still counts on it.
  Unremovable(const Unremovable&) = delete;
  Unremovable& operator=(const Unremovable&) = delete;
  bool held() const {
    return held_;
  }
  // What the system says when the file is removed meanwhile.
  std::string reason() const {
#ifdef _WIN32
    return error_.message();
#else
    // Linux answers the removal of an immutable file with EPERM, so the text is made from that
    // code and follows the system's own wording.
    return std::make_error_code(std::errc::operation_not_permitted).message();
#endif
  }

 private:
#ifdef _WIN32
  std::optional<testing::HeldOpen> holder_;
#else
  // The flag and the path reach the shell as $0 and $1 instead of being pasted into the command,
  // so spaces or quotes in the path cannot change what runs. A missing chattr gives a non-zero
  // exit code, which reads as not held.
  bool chattr(const char* flag) {
    return testing::run_command(
               {"/bin/sh", "-c", "chattr \"$0\" \"$1\" 2>/dev/null", flag, path_.string()})
               .exit_code == 0;
  }
#endif
  fs::path path_;
  std::error_code error_;
  bool held_ = false;
};

// Why a file cannot be made unremovable here.
constexpr const char* kNoUnremovable =
#ifdef _WIN32
    "the file could not be held open without delete sharing";
#else
    "chattr +i is not available here";
#endif

class Migration : public ::testing::Test {
 protected:
  // home_ is a member and therefore exists before SetUp runs, so the repository is created in the
  // isolated home. Calling this first also means that legacy files written by a test body are
  // still in place when migrate() is called.
  void SetUp() override { ASSERT_TRUE(ensure_tracked_repo()); }
  testing::IsolatedHome home_;
};

TEST_F(Migration, QuillsFlatFilesMoveIntoItsWorktreeInOneOrphanRecoveryCommit) {
  testing::write_file(legacy("quill.md"), "context\n");
  testing::write_file(legacy("quill.log"), "log line\n");
  fs::create_directories(owlery_dir() / "quill");
  // The legacy record. Its single history entry, proj, has to come out as last_project_name in the
  // worktree's record.
  testing::write_file(owlery_dir() / "quill" / "info.json", R"({"project_history":["proj"]})");

  Outcome first = migrate();
  EXPECT_EQ(first.count, 1u);
  EXPECT_EQ(first.printed, kOneMigrated);

  const fs::path w = agent_worktree_dir("quill");
  EXPECT_EQ(testing::read_file(w / "live_context.md"), "context\n");
  EXPECT_EQ(testing::read_file(w / "daemon.log"), "log line\n");
  EXPECT_FALSE(fs::exists(legacy("quill.md")));
  EXPECT_FALSE(fs::exists(legacy("quill.log")));
  // Built from the legacy record, whose modification time makes it reproducible.
  const std::string record = testing::read_file(w / "info.json");
  EXPECT_EQ(record, encode_agent_info(build_agent_info("quill")));
  EXPECT_NE(record.find(R"("last_project_name":"proj")"), std::string::npos) << record;

  // One commit is there as soon as the worktree is made, and the migration adds the second. Both
  // files and the record therefore share a single commit.
  EXPECT_EQ(commit_count("quill"), "2");
  const std::string body = git({"-C", path_text(w), "log", "-1", "--format=%B"});
  // Compared as a prefix, because the text after "Machine: " depends on where the test runs.
  EXPECT_EQ(body.rfind("migrate: quill \u2014 import legacy flat layout (orphan recovery)\n\n"
                       "Machine: ",
                       0),
            0u)
      << body;
  EXPECT_EQ(git({"-C", path_text(w), "rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
  EXPECT_EQ(committed_files("quill"), "daemon.log\ninfo.json\nlive_context.md");
  EXPECT_EQ(git({"-C", path_text(w), "status", "--porcelain"}), "");

  // A second run finds no legacy files: it counts nothing, prints nothing and adds no commit.
  Outcome second = migrate();
  EXPECT_EQ(second.count, 0u);
  EXPECT_EQ(second.printed, "");
  EXPECT_EQ(commit_count("quill"), "2");
}

TEST(MigrationOnAFreshSeed, TheFirstRepositoryCheckMigratesWithoutTheOrphanSuffix) {
  testing::IsolatedHome home;
  testing::write_file(legacy("quill.md"), "context\n");

  ::testing::internal::CaptureStderr();
  auto repo = ensure_tracked_repo();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(repo) << repo.error().debug();

  EXPECT_EQ(printed, kOneMigrated);
  EXPECT_EQ(git({"-C", path_text(agent_worktree_dir("quill")), "log", "-1", "--format=%s"}),
            "migrate: quill \u2014 import legacy flat layout");
  EXPECT_EQ(testing::read_file(agent_worktree_dir("quill") / "live_context.md"), "context\n");
}

TEST_F(Migration, NamesThatGiveNoAgentAreLeftAlone) {
  // The names fail for different reasons. seed and agents are taken by the repository and by the
  // worktrees' parent directory; my.agent has a dot in the agent's part; .md and -memformat.xml
  // leave that part empty; quill.MD shows that the suffix is matched by case, and quill.md.bak
  // that it must come last.
  const std::vector<std::string> names = {
      "seed.md", "agents.log", "projects-memformat.xml", "my.agent.md", ".md", ".log",
      "-memformat.xml", "memformat.xml", "quill.txt", "quill.MD", "quill.md.bak", "a b.md",
      "-memformat.xml.md",
      "caf\xC3\xA9.md",  // valid Unicode, but not ASCII
#ifndef _WIN32
      // Windows names hold no control characters.
      "quill\n.md",        // would split a message line
      "quill\x1B[31m.md",  // would colour a terminal
#endif
  };
  std::vector<fs::path> files;
  for (const auto& name : names)
    files.push_back(legacy(name));
    // Not Unicode at all: bytes that are not UTF-8, or on Windows an unpaired surrogate.
#ifdef _WIN32
  // Wine names Unix files in UTF-8, which has no unpaired surrogates.
  if (!testing::running_under_wine())
    files.push_back(tracked_dir() / std::wstring(L"qu\xD800ill.md"));
#else
  files.push_back(legacy("qu\xFFill.md"));
#endif
  for (const auto& file : files)
    testing::write_file(file, "kept\n");

  Outcome outcome = migrate();
  EXPECT_EQ(outcome.count, 0u);
  EXPECT_EQ(outcome.printed, "");
  // The agents directory appears with the first worktree, so its absence shows that no name got as
  // far as creating one.
  EXPECT_FALSE(fs::exists(tracked_dir() / "agents"));
  EXPECT_EQ(agent_branches(), "");
  for (const auto& file : files)
    EXPECT_EQ(testing::read_file(file), "kept\n") << path_text(file);
}

TEST_F(Migration, EachSuffixGivesItsAgentAndWorktreeName) {
  // The suffix decides the name in the worktree, and what stands before it is the agent. For
  // a-memformat.xml the hyphen belongs to neither: the agent is a and the file becomes
  // memformat.xml.
  const struct {
    const char* file;
    const char* agent;
    const char* worktree_name;
  } cases[] = {
      {"a-memformat.xml", "a", "memformat.xml"},
      {"b.log", "b", "daemon.log"},
      {"c.md", "c", "live_context.md"},
      {"Agent_7-x.md", "Agent_7-x", "live_context.md"},
  };
  // Each file holds its own name, so contents that ended up with the wrong agent would show in the
  // comparison below.
  for (const auto& c : cases)
    testing::write_file(legacy(c.file), c.file);

  Outcome outcome = migrate();
  EXPECT_EQ(outcome.count, 4u);
  EXPECT_EQ(outcome.printed, "migrated 4 agents to forked layout\n");
  for (const auto& c : cases) {
    const fs::path w = agent_worktree_dir(c.agent);
    EXPECT_EQ(testing::read_file(w / c.worktree_name), c.file);
    // The listing is exact: beside git's own entry there is the moved file and info.json, which
    // the migration writes even though no legacy record was laid out.
    EXPECT_EQ(entries(w), (std::set<std::string>{".git", "info.json", c.worktree_name}));
    EXPECT_FALSE(fs::exists(legacy(c.file)));
  }
}

TEST_F(Migration, AgentsGoInByteOrderAndTheirFilesInTableOrder) {
  if (testing::running_under_wine()) GTEST_SKIP() << kNoLinksUnderWine;
  // The links need an existing target, because a dangling link is taken as absent and would print
  // no warning to read the order from.
  testing::write_file(home_ / "elsewhere", "not legacy\n");
  // Symbolic links are never moved, so the warnings show the order without any git work.
  const char* links[] = {"quill.md",  "Quill.md", "quill-memformat.xml",
                         "quill.log", "_x.md",    "0.md"};
  for (const char* name : links)
    fs::create_symlink(home_ / "elsewhere", legacy(name));

  Outcome outcome = migrate();
  std::string expected;
  // By byte value 0 (0x30) comes before Q (0x51), then _ (0x5F), then q (0x71), so upper case
  // precedes lower. Within quill the order is log, md, memformat, which is not alphabetical by
  // suffix. The links were created in another order, so neither creation order nor a plain sort of
  // file names gives this result.
  for (const char* name :
       {"0.md", "Quill.md", "_x.md", "quill.log", "quill.md", "quill-memformat.xml"}) {
    expected += "WARNING: skipping symlinked legacy file " + path_text(legacy(name)) + "\n";
  }
  EXPECT_EQ(outcome.printed, expected);
  EXPECT_EQ(outcome.count, 0u);
  EXPECT_FALSE(fs::exists(tracked_dir() / "agents"));
}

// Every case needs a home of its own, so this test builds one inside the loop instead of using the
// fixture. The helpers call home_dir() when they run, not when they are defined, and so create
// their targets in the home of the current case.
TEST(MigrationOfOddFiles, SymlinksAndNonRegularFilesStayWhereTheyAre) {
  const auto link_to_file = [](const fs::path& at) {
    testing::write_file(home_dir() / "target", "outside\n");
    fs::create_symlink(home_dir() / "target", at);
  };
  const auto link_to_directory = [](const fs::path& at) {
    fs::create_directories(home_dir() / "target-dir");
    fs::create_directory_symlink(home_dir() / "target-dir", at);
  };
  const auto dangling_link = [](const fs::path& at) {
    fs::create_symlink(home_dir() / "nothing", at);
  };
  const auto directory = [](const fs::path& at) {
    fs::create_directories(at);
    testing::write_file(at / "inside", "x");
  };
#ifndef _WIN32
  // ASSERT_EQ returns from the enclosing function without a value, which is allowed here because
  // the lambda returns void.
  const auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
#endif
  const std::string symlinked = "WARNING: skipping symlinked legacy file ";
  const std::string non_regular = "WARNING: skipping non-regular legacy file ";

  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool with_log;      // whether quill.log, a regular file, lies beside it
    std::string shown;  // the warning's beginning, or empty when there is none
    bool link;          // whether it is a symbolic link, which Wine cannot make
  } cases[] = {
      {"link to a file", link_to_file, false, symlinked, true},
      {"link to a file beside a log", link_to_file, true, symlinked, true},
      {"link to a directory", link_to_directory, false, symlinked, true},
      {"dangling link, taken as absent", dangling_link, false, "", true},
      {"directory, no candidate by itself", directory, false, "", false},
      {"directory beside a log", directory, true, non_regular, false},
#ifndef _WIN32
      {"fifo", fifo, false, non_regular, false},
      {"fifo beside a log", fifo, true, non_regular, false},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.link && testing::running_under_wine()) continue;
    testing::IsolatedHome home;
    ASSERT_TRUE(ensure_tracked_repo());
    c.make(legacy("quill.md"));
    // The log makes quill a candidate by itself, so the odd quill.md is met while a real migration
    // is under way. That is where the directory case differs: alone it prints nothing, beside a
    // log it is warned about.
    if (c.with_log) testing::write_file(legacy("quill.log"), "log\n");

    Outcome outcome = migrate();
    std::string expected = c.shown.empty() ? "" : c.shown + path_text(legacy("quill.md")) + "\n";
    if (c.with_log) expected += kOneMigrated;
    EXPECT_EQ(outcome.printed, expected);
    EXPECT_EQ(outcome.count, c.with_log ? 1u : 0u);
    // symlink_status looks at the entry itself. fs::exists would follow the dangling link, find no
    // target and report the entry as gone though it is still there.
    EXPECT_TRUE(fs::symlink_status(legacy("quill.md")).type() != fs::file_type::not_found);
    if (c.with_log) {
      EXPECT_EQ(committed_files("quill"), "daemon.log\ninfo.json");
      EXPECT_FALSE(fs::exists(agent_worktree_dir("quill") / "live_context.md"));
    } else {
      EXPECT_FALSE(fs::exists(tracked_dir() / "agents")) << "no worktree without a movable file";
    }
  }
}

// The repository lives in the seed directory, so a .git directly under the tracked directory is a
// leftover. Its removal is reported ahead of the migrated agents, and the second run has nothing
// to report.
TEST_F(Migration, AGhostGitDirectoryIsRemovedAndReportedOnce) {
  const fs::path ghost = tracked_dir() / ".git";
  fs::create_directories(ghost / "objects" / "ab");
  testing::write_file(ghost / "objects" / "ab" / "cdef", "old object");
  testing::write_file(ghost / "HEAD", "ref: refs/heads/master\n");
  testing::write_file(legacy("quill.md"), "context\n");

  Outcome first = migrate();
  EXPECT_EQ(first.printed, "tracked: removed Phase 23-era ghost .git/ at " +
                               git_path_string(ghost) + "\n" + kOneMigrated);
  EXPECT_FALSE(fs::exists(fs::symlink_status(ghost)));
  EXPECT_EQ(migrate().printed, "");
}

// Removing the entry must not follow the link: the directory it names and the files inside have to
// survive. With no legacy file laid out, the removal is the whole output.
TEST_F(Migration, AGhostGitThatIsALinkLosesOnlyTheLink) {
  if (testing::running_under_wine()) GTEST_SKIP() << kNoLinksUnderWine;
  const fs::path outside = home_ / "real-repository";
  fs::create_directories(outside / "objects");
  testing::write_file(outside / "HEAD", "ref: refs/heads/main\n");
  const fs::path ghost = tracked_dir() / ".git";
  fs::create_directory_symlink(outside, ghost);

  EXPECT_EQ(migrate().printed,
            "tracked: removed Phase 23-era ghost .git/ at " + git_path_string(ghost) + "\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(ghost)));
  EXPECT_EQ(testing::read_file(outside / "HEAD"), "ref: refs/heads/main\n");
  EXPECT_TRUE(fs::is_directory(outside / "objects"));
}

TEST_F(Migration, AGhostThatCannotBeRemovedIsReportedAndTheMigrationGoesOn) {
  const fs::path ghost = tracked_dir() / ".git";
  fs::create_directories(ghost);
  testing::write_file(ghost / "HEAD", "ref: refs/heads/master\n");
  // One file that cannot be deleted is enough to keep the directory from being removed, and the
  // warning carries that file's error. The skip comes before quill.md is written, so nothing else
  // depends on the outcome.
  Unremovable stuck(ghost / "HEAD");
  if (!stuck.held()) GTEST_SKIP() << kNoUnremovable;
  testing::write_file(legacy("quill.md"), "context\n");

  Outcome outcome = migrate();
  EXPECT_EQ(outcome.printed, "WARNING: failed to remove ghost tracked/.git/ at " +
                                 git_path_string(ghost) + ": " + stuck.reason() +
                                 " (continuing)\n" + kOneMigrated);
  EXPECT_EQ(outcome.count, 1u);
}

TEST_F(Migration, AnExistingWorktreeKeepsItsRecordAndGetsOnlyTheMigratedFiles) {
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  const fs::path w = *worktree;
  testing::write_file(w / "live_context.md", "older\n");
  git({"-C", path_text(w), "add", "live_context.md"});
  git({"-C", path_text(w), "commit", "-q", "-m", "older context"});
  const std::string own_record = R"({"agent_id":"quill","hand":"written"})";
  // Differs from the committed state on purpose: the migration must not rebuild a record that is
  // already there, yet its commit takes this content in.
  testing::write_file(w / "info.json", own_record);
  // Never added to git. It would turn up in the commit if the migration staged the whole worktree
  // instead of the files it names.
  testing::write_file(w / "bystander", "not the migration's\n");
  // Written after the worktree's live_context.md, so it is not the older of the two and may
  // replace it.
  testing::write_file(legacy("quill.md"), "legacy context\n");

  Outcome outcome = migrate();
  EXPECT_EQ(outcome.count, 1u);
  EXPECT_EQ(outcome.printed, kOneMigrated);
  EXPECT_EQ(testing::read_file(w / "info.json"), own_record);
  EXPECT_EQ(committed_files("quill"), "info.json\nlive_context.md");
  EXPECT_EQ(git({"-C", path_text(w), "show", "HEAD:live_context.md"}), "legacy context");
  EXPECT_EQ(git({"-C", path_text(w), "ls-files", "bystander"}), "");
}

// A remote that can push to the agent's branch decides the worktree's names: a link it planted
// where the record's temporary file once went must not carry the record outside.
TEST_F(Migration, ALinkPlantedBesideTheRecordLeavesTheFileItNamesUntouched) {
  if (testing::running_under_wine()) GTEST_SKIP() << kNoLinksUnderWine;
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  const fs::path outside = home_ / "outside";
  fs::create_directories(outside);
  testing::write_file(outside / "victim", "victim's bytes\n");
  fs::create_symlink(outside / "victim", *worktree / "info.json.tmp");
  testing::write_file(legacy("quill.md"), "legacy context\n");

  Outcome outcome = migrate();
  EXPECT_EQ(outcome.count, 1u);
  EXPECT_EQ(testing::read_file(outside / "victim"), "victim's bytes\n");
  // The directory is listed as well as the victim read, so a new file created next to it through
  // the link would be noticed too.
  EXPECT_EQ(entries(outside), std::set<std::string>{"victim"});
  EXPECT_FALSE(fs::is_symlink(*worktree / "info.json"));
  EXPECT_NE(testing::read_file(*worktree / "info.json").find(R"("agent_id":"quill")"),
            std::string::npos);
  EXPECT_EQ(committed_files("quill"), "info.json\nlive_context.md");
}

// Git is replaced by a wrapper that logs its arguments and then runs the real program. If the
// migration started again from within the creation of a worktree, the log would hold a second
// worktree add or a second commit for the single agent.
TEST_F(Migration, TheNestedCallThroughWorktreeCreationDoesNothing) {
  testing::write_file(legacy("quill.md"), "context\n");
  const fs::path log = home_ / "git-calls";
  // The migration message spreads a commit's call over several lines: the first holds the
  // command.
  testing::FakeProgram wrapper("git", {{"", {fake::log_args(log), fake::run_real_git()}}});

  Outcome outcome = migrate();
  EXPECT_EQ(outcome.count, 1u);
  EXPECT_EQ(outcome.printed, kOneMigrated);
  int adds = 0, commits = 0;
  for (const auto& call : lines(testing::read_file(log))) {
    // The surrounding spaces make this match whole arguments, so a path or message that merely
    // contains the words is less likely to be counted.
    if (call.find(" worktree add ") != std::string::npos) ++adds;
    if (call.find(" commit -q --allow-empty-message ") != std::string::npos) ++commits;
  }
  EXPECT_EQ(adds, 1);
  EXPECT_EQ(commits, 1);
}

TEST_F(Migration, EveryWayOutClearsTheGuard) {
  // Each probe migrates a new agent: a guard left set would make it return 0.
  const auto probe = [](const char* agent) {
    testing::write_file(legacy(std::string(agent) + ".md"), "context\n");
    EXPECT_EQ(migrate().count, 1u) << "after the way out before " << agent;
  };

  testing::write_file(home_ / "a-file", "");
  {
    // The home would lie below a regular file, where no directory can be created, so the migration
    // leaves by an exception.
    testing::ScopedEnv unusable("ORV_HOME", path_text(home_ / "a-file" / "home"));
    // Called directly instead of through migrate(): an exception passing through that helper would
    // leave its capture of standard error open, and the probe that follows could not start its
    // own.
    EXPECT_THROW((void)migrate_legacy_layout(true), FatalError);
  }
  probe("quill");

  testing::TempDir other;
  fs::create_directories(other / "psyches");
  testing::write_file(other / "psyches" / "tracked", "not a directory");
  {
    // Here the tracked directory is a regular file. Listing it fails with not_a_directory, which
    // comes back as an error result and not as an exception. The block ends before the next probe,
    // so that one runs in the fixture's home again.
    testing::ScopedEnv unlistable("ORV_HOME", path_text(other.path()));
    auto result = migrate_legacy_layout(true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), TrackedError::Kind::Io);
    EXPECT_EQ(result.error().io_error(), std::errc::not_a_directory);
  }
  probe("owl");

  EXPECT_EQ(migrate().count, 0u);  // nothing left
  probe("wren");
}

TEST_F(Migration, AFailingCommitLeavesTheFilesMovedAndUncounted) {
  testing::write_file(legacy("quill.md"), "context\n");
  // The commit rule fails with two lines on standard error, and the empty rule hands other calls
  // to the real git. The variable hides the helper function of the same name, hence the qualified
  // testing::git below.
  testing::FakeProgram git(
      "git", {{"commit", {fake::err("error: the disk\nfatal: is on fire\n"), fake::exit_with(1)}},
              {"", {fake::run_real_git()}}});

  Outcome outcome = migrate();
  // The count stands for agents committed, not for files moved: quill.md has changed place, yet
  // the result is 0.
  EXPECT_EQ(outcome.count, 0u);
  // git's two lines are folded into the warning's one.
  EXPECT_EQ(outcome.printed,
            "WARNING: migration commit failed for quill: git failed: error: the disk; fatal: is "
            "on fire (files moved on disk but not committed)\n");
  const fs::path w = agent_worktree_dir("quill");
  EXPECT_EQ(testing::read_file(w / "live_context.md"), "context\n");
  EXPECT_FALSE(fs::exists(legacy("quill.md")));
  // The one commit is the worktree's starting point; the failed attempt added none.
  EXPECT_EQ(commit_count("quill"), "1");
  // Nothing the failed commit staged stays staged: the files are there, untracked.
  EXPECT_EQ(testing::git({"-C", path_text(w), "diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(testing::git({"-C", path_text(w), "status", "--porcelain"}),
            "?? info.json\n?? live_context.md");

  EXPECT_EQ(migrate().printed, "") << "nothing is left in the tracked directory to retry";
}

TEST_F(Migration, AnAgentWhoseWorktreeCannotBeMadeKeepsItsFiles) {
  testing::write_file(legacy("quill.md"), "context\n");
  testing::FakeProgram git(
      "git", {{"worktree add",
               {fake::err("Preparing worktree (new branch 'a-quill')\nfatal: disk on fire\n"),
                fake::exit_with(128)}},
              {"", {fake::run_real_git()}}});

  // The worktree has to exist before a file is moved. When creating it fails, quill.md is still in
  // the tracked directory, and a later run can try again.
  Outcome outcome = migrate();
  EXPECT_EQ(outcome.count, 0u);
  EXPECT_EQ(outcome.printed,
            "WARNING: cannot create worktree for quill: worktree add failed: Preparing worktree "
            "(new branch 'a-quill'); fatal: disk on fire (skipping migration for this agent)\n");
  EXPECT_EQ(testing::read_file(legacy("quill.md")), "context\n");
}

// The copy fallback, reached when rename cannot move a legacy file.
class CopyFallback : public Migration {
 protected:
  // Creates quill's worktree ahead of the migration, so a test can put something in the way of the
  // incoming file. A failure is recorded with EXPECT_TRUE, since ASSERT_TRUE cannot be used in a
  // function that returns a value; the caller then gets an empty path.
  fs::path worktree() {
    auto w = ensure_worktree("quill");
    EXPECT_TRUE(w) << w.error().debug();
    return w ? *w : fs::path();
  }
};

#ifndef _WIN32
// A second file system at /dev/shm and symbolic links: POSIX.
TEST_F(CopyFallback, AcrossFileSystemsTheFilesAreCopiedAndTheTargetIsReplacedNotWrittenThrough) {
  // Worktrees on another file system than the tracked directory: rename gives EXDEV.
  std::optional<testing::TempDir> other;
  {
    // TMPDIR is set just while the temporary directory is created, which places it under /dev/shm
    // and leaves later temporary directories alone.
    testing::ScopedEnv shm("TMPDIR", "/dev/shm");
    if (fs::is_directory("/dev/shm")) other.emplace();
  }
  struct stat here {
  }, there{};
  // Different device numbers prove that the two directories lie on different file systems. With
  // equal ones a rename would succeed, the copy would not be reached, and the test would pass
  // without checking it.
  if (!other || ::stat(tracked_dir().c_str(), &here) != 0 ||
      ::stat(other->path().c_str(), &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  fs::create_directories(*other / "agents");
  // The migration still sees tracked/agents, but what it puts there lands on the other file
  // system.
  fs::create_directory_symlink(*other / "agents", tracked_dir() / "agents");
  const fs::path w = worktree();
  ASSERT_EQ(w.parent_path(), tracked_dir() / "agents");
  testing::write_file(home_ / "victim", "must stay\n");
  // The target name is already a link to a file outside. A copy that opened it for writing would
  // overwrite victim; replacing the name leaves victim alone and ends with a regular file, as the
  // checks below require.
  fs::create_symlink(home_ / "victim", w / "live_context.md");
  testing::write_file(legacy("quill.md"), "context\n");
  testing::write_file(legacy("quill.log"), "log\n");

  Outcome outcome = migrate();
  EXPECT_EQ(outcome.printed, kOneMigrated);
  EXPECT_EQ(outcome.count, 1u);
  EXPECT_EQ(fs::symlink_status(w / "live_context.md").type(), fs::file_type::regular);
  EXPECT_EQ(testing::read_file(w / "live_context.md"), "context\n");
  EXPECT_EQ(testing::read_file(w / "daemon.log"), "log\n");
  EXPECT_EQ(testing::read_file(home_ / "victim"), "must stay\n");
  EXPECT_FALSE(fs::exists(legacy("quill.md")));
  EXPECT_FALSE(fs::exists(legacy("quill.log")));
  // The exact listing also shows that the copy left no temporary file behind.
  EXPECT_EQ(entries(w),
            (std::set<std::string>{".git", "daemon.log", "info.json", "live_context.md"}));
  EXPECT_EQ(committed_files("quill"), "daemon.log\ninfo.json\nlive_context.md");
}
#endif

TEST_F(CopyFallback, WhenRenameAndCopyBothFailTheLegacyFileStays) {
  const fs::path w = worktree();
  // A directory that is not empty stands at the target name. A file can neither be renamed over it
  // nor put in its place by the copy, so both ways fail for quill.md while quill.log still goes
  // through.
  fs::create_directories(w / "live_context.md" / "sub");  // nothing can replace this
  testing::write_file(legacy("quill.md"), "context\n");
  testing::write_file(legacy("quill.log"), "log\n");

  Outcome outcome = migrate();
  const auto printed = lines(outcome.printed);
  ASSERT_EQ(printed.size(), 2u) << outcome.printed;
  const std::string head = "WARNING: cannot migrate " + path_text(legacy("quill.md")) +
                           ": rename failed and copy failed (";
  EXPECT_EQ(printed[0].rfind(head, 0), 0u) << printed[0];
  // The closing bracket and the line feed take two characters; a longer line means there is error
  // text between the brackets.
  EXPECT_GT(printed[0].size(), head.size() + 2) << "the copy's error is shown";
  EXPECT_EQ(printed[0].substr(printed[0].size() - 2), ")\n");
  EXPECT_EQ(printed[1], kOneMigrated);
  // The agent counts because its log was committed, although one of its files stayed behind.
  EXPECT_EQ(outcome.count, 1u);
  EXPECT_EQ(testing::read_file(legacy("quill.md")), "context\n");
  EXPECT_EQ(committed_files("quill"), "daemon.log\ninfo.json");
  EXPECT_EQ(entries(w),
            (std::set<std::string>{".git", "daemon.log", "info.json", "live_context.md"}));
}

// The file can be read but not renamed, so the migration copies it, fails to delete the original
// and says so. The copy is committed all the same and the agent counted, which leaves the content
// in both places.
TEST_F(CopyFallback, ALegacyFileThatCannotBeRemovedIsCopiedCommittedAndKept) {
  testing::write_file(legacy("quill.md"), "context\n");
  Unremovable held(legacy("quill.md"));
  if (!held.held()) GTEST_SKIP() << kNoUnremovable;

  Outcome outcome = migrate();
  const fs::path w = agent_worktree_dir("quill");
  EXPECT_EQ(outcome.printed, "WARNING: copied " + path_text(legacy("quill.md")) + " to " +
                                 path_text(w / "live_context.md") +
                                 " but could not remove legacy: " + held.reason() + "\n" +
                                 kOneMigrated);
  EXPECT_EQ(outcome.count, 1u);
  EXPECT_EQ(testing::read_file(legacy("quill.md")), "context\n");
  EXPECT_EQ(git({"-C", path_text(w), "show", "HEAD:live_context.md"}), "context");
}

TEST_F(CopyFallback, ALegacyFileLeftBehindNeverOverwritesNewerWorkInTheWorktree) {
  testing::write_file(legacy("quill.md"), "old context\n");
  Unremovable held(legacy("quill.md"));
  if (!held.held()) GTEST_SKIP() << kNoUnremovable;
  // This first run copies the file and leaves the original behind, which sets up the stale file
  // for the second run.
  ASSERT_EQ(migrate().count, 1u);
  const fs::path w = agent_worktree_dir("quill");
  const std::string head = git({"-C", path_text(w), "rev-parse", "HEAD"});

  // The agent moves on; the stale legacy file is still there at the next repository check.
  testing::write_file(w / "live_context.md", "newer work\n");
  Outcome again = migrate();
  EXPECT_EQ(testing::read_file(w / "live_context.md"), "newer work\n");
  EXPECT_EQ(git({"-C", path_text(w), "rev-parse", "HEAD"}), head) << "nothing may be committed";
  EXPECT_EQ(again.count, 0u);
  // Nor can it be set aside: it stays, and says so.
  const std::string head_text = "WARNING: not migrating " + path_text(legacy("quill.md")) + ": " +
                                path_text(w / "live_context.md") +
                                " is newer and is kept; the legacy file stays where it is "
                                "(cannot move it to " +
                                path_text(legacy("quill.md")) + ".not-migrated-";
  EXPECT_EQ(again.printed.rfind(head_text, 0), 0u) << again.printed;
  EXPECT_EQ(lines(again.printed).size(), 1u) << again.printed;
  EXPECT_EQ(testing::read_file(legacy("quill.md")), "old context\n");
  EXPECT_TRUE(kept_legacy_files("quill.md").empty());
}

// The worktree file a legacy file replaces may be open in another process (an editor, a
// scanner), on Windows without delete sharing: then neither a rename nor a copy can replace it.
// Nothing may be lost, nothing left beside it, and the warning names the legacy file.
TEST_F(CopyFallback, AWorktreeFileHeldOpenByAnotherProcessLosesNothing) {
  const fs::path w = worktree();
  const fs::path target = w / "live_context.md";
  testing::write_file(target, "older\n");
  testing::write_file(legacy("quill.md"), "context\n");
  testing::write_file(legacy("quill.log"), "log\n");
  // Makes the worktree file an hour older than the legacy one. Were it newer, the migration would
  // keep it and never try to replace it, and the open handle would not be put to the test.
  fs::last_write_time(target, fs::last_write_time(legacy("quill.md")) - std::chrono::hours(1));

  Outcome outcome;
  {
    // The inner block releases the file before the checks below read it, while the outcome
    // declared outside is kept.
    testing::HeldOpen holder(target);
    ASSERT_TRUE(holder.held());
    outcome = migrate();
  }
  EXPECT_EQ(outcome.count, 1u);
  EXPECT_EQ(testing::read_file(w / "daemon.log"), "log\n");
  EXPECT_EQ(entries(w),
            (std::set<std::string>{".git", "daemon.log", "info.json", "live_context.md"}));
  // Two endings are accepted. If the legacy file is gone, the replacement worked despite the open
  // handle, and the new content must be in place and committed. Otherwise both files must be
  // unchanged and the warning printed.
  if (!fs::exists(legacy("quill.md"))) {
    EXPECT_EQ(outcome.printed, kOneMigrated);
    EXPECT_EQ(testing::read_file(target), "context\n");
    EXPECT_EQ(committed_files("quill"), "daemon.log\ninfo.json\nlive_context.md");
    return;
  }
#ifndef _WIN32
  // Renaming over an open file works on POSIX, so a legacy file that is still here means the
  // migration failed for another reason.
  ADD_FAILURE() << "an open descriptor stops nothing on POSIX";
#endif
  EXPECT_EQ(testing::read_file(legacy("quill.md")), "context\n");
  EXPECT_EQ(testing::read_file(target), "older\n");
  const auto printed = lines(outcome.printed);
  ASSERT_EQ(printed.size(), 2u) << outcome.printed;
  const std::string head = "WARNING: cannot migrate " + path_text(legacy("quill.md")) +
                           ": rename failed and copy failed (";
  EXPECT_EQ(printed[0].rfind(head, 0), 0u) << printed[0];
  EXPECT_EQ(printed[1], kOneMigrated);
  EXPECT_EQ(committed_files("quill"), "daemon.log\ninfo.json");
}

// The ordinary way across, a rename within one file system, keeps newer work too.
TEST_F(Migration, AnOlderLegacyFileNeverReplacesANewerWorktreeFile) {
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  testing::write_file(*worktree / "live_context.md", "newer work\n");
  testing::write_file(legacy("quill.md"), "old context\n");
  testing::write_file(legacy("quill.log"), "log\n");
  // Sets the age explicitly, because the two files were written moments apart and in the opposite
  // order, which would make the legacy file the newer one.
  fs::last_write_time(legacy("quill.md"),
                      fs::last_write_time(*worktree / "live_context.md") - std::chrono::hours(1));

  Outcome outcome = migrate();
  // The legacy bytes are kept, once, under a name the migration passes over.
  const std::vector<fs::path> kept = kept_legacy_files("quill.md");
  ASSERT_EQ(kept.size(), 1u) << outcome.printed;
  EXPECT_EQ(outcome.printed, "WARNING: not migrating " + path_text(legacy("quill.md")) + ": " +
                                 path_text(*worktree / "live_context.md") +
                                 " is newer and is kept; the legacy file was moved to " +
                                 path_text(kept[0]) + "\n" + kOneMigrated);
  EXPECT_EQ(testing::read_file(*worktree / "live_context.md"), "newer work\n");
  EXPECT_FALSE(fs::exists(legacy("quill.md")));
  EXPECT_EQ(testing::read_file(kept[0]), "old context\n");
  // The log still migrates, and the set-aside live_context.md does not appear in the commit.
  EXPECT_EQ(committed_files("quill"), "daemon.log\ninfo.json");

  // Said once: later checks find nothing of quill's.
  EXPECT_EQ(migrate().printed, "");

  // A file set aside again never replaces one set aside before, even within the same second.
  testing::write_file(legacy("quill.md"), "older still\n");
  fs::last_write_time(legacy("quill.md"),
                      fs::last_write_time(*worktree / "live_context.md") - std::chrono::hours(2));
  // The name of a set-aside file ends in the time to the second. The loop takes the names for this
  // second and the next four, so the migration meets an occupied name if it gets there within that
  // time.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (int ahead = 0; ahead < 5; ++ahead) {
    std::string stamp;
    for (char c : format_timestamp(now + std::chrono::seconds(ahead))) {
      // Rebuilds the stamp as file names carry it, without the separators: a time written 07:08:09
      // becomes 070809.
      if (c != '-' && c != ':' && c != 'Z') stamp += c;
    }
    const fs::path taken = legacy("quill.md.not-migrated-" + stamp);
    // The file set aside by the first run may already own the current second's name, and writing
    // there would destroy the content checked for below.
    if (!fs::exists(taken)) testing::write_file(taken, "set aside before\n");
  }
  // Normally 6: the one from the first run and five placeholders. If the first run's file already
  // held one of those names it is 5, with four placeholders, so the number of placeholders is
  // before - 1 either way.
  const std::size_t before = kept_legacy_files("quill.md").size();
  Outcome second = migrate();
  // No log was laid out this time, so nothing is committed and the warning is the only line.
  EXPECT_EQ(lines(second.printed).size(), 1u) << second.printed;
  const std::vector<fs::path> after = kept_legacy_files("quill.md");
  ASSERT_EQ(after.size(), before + 1);
  std::vector<std::string> contents;
  for (const auto& file : after)
    contents.push_back(testing::read_file(file));
  // Each content is counted: the newly set-aside text once, the earlier one once, and the
  // placeholders all intact. With 6 files before there are 7 now, made up of 1, 1 and 5, so
  // nothing was overwritten.
  EXPECT_EQ(std::count(contents.begin(), contents.end(), "older still\n"), 1);
  EXPECT_EQ(std::count(contents.begin(), contents.end(), "old context\n"), 1);
  EXPECT_EQ(
      static_cast<std::size_t>(std::count(contents.begin(), contents.end(), "set aside before\n")),
      before - 1);
  EXPECT_EQ(testing::read_file(*worktree / "live_context.md"), "newer work\n");
}

}  // namespace
}  // namespace orv
