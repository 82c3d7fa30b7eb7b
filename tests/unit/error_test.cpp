#include <gtest/gtest.h>

#include <system_error>
#include <vector>

#include "orv/tracked.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

TEST(TrackedError, MessageAndDebugForms) {
  struct Case {
    TrackedError error;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {TrackedError::git_unavailable(), "git unavailable \u2014 tracked-dir not versioned",
       "GitUnavailable"},
      // The message is the same whatever the cause; the debug form names it.
      {TrackedError::git_unavailable(std::make_error_code(std::errc::too_many_files_open)),
       "git unavailable \u2014 tracked-dir not versioned",
       "GitUnavailable(generic:24, \"Too many open files\")"},
      {TrackedError::git_failed("fatal: x\n"), "git failed: fatal: x\n",
       "GitFailed(\"fatal: x\\n\")"},
      {TrackedError::invalid_id("a b"), "invalid id: \"a b\" (must match [A-Za-z0-9_-]+)",
       "InvalidId(\"a b\")"},
      {TrackedError::invalid_id(""), "invalid id: \"\" (must match [A-Za-z0-9_-]+)",
       "InvalidId(\"\")"},
      {TrackedError::worktree_failed("fatal: \"w\""), "worktree add failed: fatal: \"w\"",
       "WorktreeFailed(\"fatal: \\\"w\\\"\")"},
      {TrackedError::invalid_trigger("x\ty"),
       "invalid trigger: \"x\\ty\" (must be one of boot|pulse|commune|signoff)",
       "InvalidTrigger(\"x\\ty\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  auto io = TrackedError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.message(), "io error: No such file or directory");
  EXPECT_EQ(io.debug(), "Io(generic:2, \"No such file or directory\")");
}

TEST(ValidateAgentId, AcceptsOnlyAsciiLettersDigitsHyphenAndUnderscore) {
  for (std::string id : {"quill", "a-b_C9", "-", "_", "Z"}) {
    EXPECT_TRUE(validate_agent_id(id)) << id;
  }
  for (const std::string& id : testing::invalid_agent_ids()) {
    auto result = validate_agent_id(id);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().kind(), TrackedError::Kind::InvalidId);
    EXPECT_EQ(result.error().text(), id) << "the id is carried unchanged";
  }
}

TEST(TrackedErrorFromGit, MapsEveryCase) {
  auto timed_out = tracked_error_from_git(GitRunError::timed_out());
  EXPECT_EQ(timed_out.kind(), TrackedError::Kind::GitFailed);
  EXPECT_EQ(timed_out.message(), "git failed: git timed out");

  auto failed = tracked_error_from_git(GitRunError::non_zero_exit("  fatal: no\n", 128));
  EXPECT_EQ(failed.kind(), TrackedError::Kind::GitFailed);
  EXPECT_EQ(failed.text(), "  fatal: no\n") << "not trimmed";

  auto io = tracked_error_from_git(GitRunError::io(std::make_error_code(std::errc::io_error)));
  EXPECT_EQ(io.kind(), TrackedError::Kind::Io);
  EXPECT_EQ(io.io_error(), std::make_error_code(std::errc::io_error));

  auto cancelled = tracked_error_from_git(GitRunError::cancelled());
  EXPECT_EQ(cancelled.kind(), TrackedError::Kind::GitFailed);
  EXPECT_EQ(cancelled.message(), "git failed: git cancelled");
}

TEST(TrackedErrorFromGit, SpawnFailureWarnsOncePerProcess) {
  ::testing::internal::CaptureStderr();
  auto first = tracked_error_from_git(GitRunError::spawn_failed());
  auto second = tracked_error_from_git(GitRunError::spawn_failed());
  warn_git_unavailable_once();
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.kind(), TrackedError::Kind::GitUnavailable);
  EXPECT_EQ(second.kind(), TrackedError::Kind::GitUnavailable);
  EXPECT_EQ(printed,
            "WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still "
            "functional)\n");
}

// After the test above, which needs the process's one warning to be still to come.
TEST(TrackedErrorFromGit, ASpawnFailureKeepsItsCause) {
  // Out of processes or descriptors, git is as unavailable as when it is missing, but a report
  // must tell them apart.
  ::testing::internal::CaptureStderr();
  const auto cause = std::make_error_code(std::errc::resource_unavailable_try_again);
  auto mapped = tracked_error_from_git(GitRunError::spawn_failed(cause));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mapped.kind(), TrackedError::Kind::GitUnavailable);
  EXPECT_EQ(mapped.io_error(), cause);
  EXPECT_EQ(GitRunError::spawn_failed(cause).debug(),
            "SpawnFailed(\"Resource temporarily unavailable\")");
  EXPECT_EQ(GitRunError::spawn_failed().debug(), "SpawnFailed");
}

}  // namespace
}  // namespace orv
