/*
 * Pins down the error vocabulary: how each error is built, worded, given a numeric code and
 * carried in a Result. Factories make a TrackedError holding a kind plus a text or a system error;
 * message() words it for people, debug() escapes it, and code() narrows it further than the kind
 * does. tracked_error_from_git turns a failed git run into a TrackedError, and the first spawn
 * failure it maps also prints a warning. That warning is process-wide state, so the order of the
 * tests that map spawn failures matters.
 */
#include <gtest/gtest.h>

#include <concepts>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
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
  // Git's own text goes into message() raw, while ids and triggers are quoted there. So "fatal:
  // x\n" keeps its real newline in the message and gets a backslash and an n only in debug(),
  // whereas the tab in "x\ty" is escaped in both.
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
  // Unlike git_unavailable, an io error puts its cause in the message as well as in the debug
  // form.
  auto io = TrackedError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.message(), "io error: No such file or directory");
  EXPECT_EQ(io.debug(), "Io(generic:2, \"No such file or directory\")");
}

TEST(ErrorCode, EveryCodeHasItsName) {
  const std::pair<ErrorCode, std::string_view> names[] = {
      {ErrorCode::Ok, "ok"},
      {ErrorCode::GitFailed, "git_failed"},
      {ErrorCode::NothingToCommit, "nothing_to_commit"},
      {ErrorCode::PathRefused, "path_refused"},
      {ErrorCode::AgentBusy, "agent_busy"},
      {ErrorCode::TimedOut, "timed_out"},
      {ErrorCode::Cancelled, "cancelled"},
      {ErrorCode::GitMissing, "git_missing"},
      {ErrorCode::SpawnFailed, "spawn_failed"},
      {ErrorCode::Io, "io"},
      {ErrorCode::InvalidId, "invalid_id"},
      {ErrorCode::WorktreeFailed, "worktree_failed"},
      {ErrorCode::InvalidTrigger, "invalid_trigger"},
      {ErrorCode::StoreDamaged, "store_damaged"},
  };
  // A row's position is the number its code must have: Ok is 0, Io is 9, StoreDamaged is 13.
  // Inserting or reordering a code shifts those after it and fails here; a new one goes at the
  // end, with its own row.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(static_cast<int>(names[i].first), static_cast<int>(i)) << "values are stable";
    EXPECT_EQ(error_code_name(names[i].first), names[i].second);
  }
  // A number outside the enum still gets a name, not a read past the known ones.
  EXPECT_EQ(error_code_name(static_cast<ErrorCode>(99)), "unknown");
}

TEST(ErrorCode, EachErrorKindGivesItsDefaultCode) {
  // The kind alone does not settle the code. git_unavailable gives GitMissing with no cause or
  // with "no such file", but SpawnFailed for another cause such as too many open files. git_failed
  // takes an optional code that replaces its default, which is how a timeout can be of kind
  // GitFailed and still report TimedOut.
  const std::pair<TrackedError, ErrorCode> tracked[] = {
      {TrackedError::git_unavailable(), ErrorCode::GitMissing},
      {TrackedError::git_unavailable(std::make_error_code(std::errc::no_such_file_or_directory)),
       ErrorCode::GitMissing},
      {TrackedError::git_unavailable(std::make_error_code(std::errc::too_many_files_open)),
       ErrorCode::SpawnFailed},
      {TrackedError::git_failed("x"), ErrorCode::GitFailed},
      {TrackedError::git_failed("x", ErrorCode::AgentBusy), ErrorCode::AgentBusy},
      {TrackedError::io(std::make_error_code(std::errc::io_error)), ErrorCode::Io},
      {TrackedError::invalid_id("a b"), ErrorCode::InvalidId},
      {TrackedError::worktree_failed("x"), ErrorCode::WorktreeFailed},
      {TrackedError::invalid_trigger("x"), ErrorCode::InvalidTrigger},
      {tracked_error_from_git(GitRunError::timed_out()), ErrorCode::TimedOut},
      {tracked_error_from_git(GitRunError::cancelled()), ErrorCode::Cancelled},
      {tracked_error_from_git(GitRunError::non_zero_exit("fatal: x\n", 128)), ErrorCode::GitFailed},
      {tracked_error_from_git(GitRunError::io(std::make_error_code(std::errc::io_error))),
       ErrorCode::Io},
  };
  for (const auto& [error, code] : tracked) {
    // Comparing names makes a failure readable, and loses nothing because the listed names are all
    // different.
    EXPECT_EQ(error_code_name(error.code()), error_code_name(code)) << error.debug();
  }
  // Spawn failures are asked for their code directly here. Passing them through
  // tracked_error_from_git would use up the one warning that a later test has to capture.
  const std::pair<GitRunError, ErrorCode> runs[] = {
      {GitRunError::spawn_failed(), ErrorCode::GitMissing},
      {GitRunError::spawn_failed(std::make_error_code(std::errc::no_such_file_or_directory)),
       ErrorCode::GitMissing},
      {GitRunError::spawn_failed(std::make_error_code(std::errc::resource_unavailable_try_again)),
       ErrorCode::SpawnFailed},
      {GitRunError::timed_out(), ErrorCode::TimedOut},
      {GitRunError::non_zero_exit("x", 1), ErrorCode::GitFailed},
      {GitRunError::io(std::make_error_code(std::errc::io_error)), ErrorCode::Io},
      {GitRunError::cancelled(), ErrorCode::Cancelled},
  };
  for (const auto& [error, code] : runs) {
    EXPECT_EQ(error_code_name(error.code()), error_code_name(code)) << error.debug();
  }
}

TEST(ValidateAgentId, AcceptsOnlyAsciiLettersDigitsHyphenAndUnderscore) {
  // No rule applies to the first character or to a minimum mix: a lone hyphen or underscore is a
  // valid id.
  for (std::string id : {"quill", "a-b_C9", "-", "_", "Z"}) {
    EXPECT_TRUE(validate_agent_id(id)) << id;
  }
  for (const std::string& id : testing::invalid_agent_ids()) {
    auto result = validate_agent_id(id);
    // Must stop the test on failure, since error() below is meaningful only when the result holds
    // an error.
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().kind(), TrackedError::Kind::InvalidId);
    EXPECT_EQ(result.error().text(), id) << "the id is carried unchanged";
  }
}

TEST(TrackedErrorFromGit, MapsEveryCase) {
  // Timeouts and cancellations have no kind of their own; they become GitFailed with a fixed text,
  // and code() is what tells them apart.
  auto timed_out = tracked_error_from_git(GitRunError::timed_out());
  EXPECT_EQ(timed_out.kind(), TrackedError::Kind::GitFailed);
  EXPECT_EQ(timed_out.message(), "git failed: git timed out");

  auto failed = tracked_error_from_git(GitRunError::non_zero_exit("  fatal: no\n", 128));
  EXPECT_EQ(failed.kind(), TrackedError::Kind::GitFailed);
  // text() is the bare payload, without the "git failed: " prefix that message() adds.
  EXPECT_EQ(failed.text(), "  fatal: no\n") << "not trimmed";

  auto io = tracked_error_from_git(GitRunError::io(std::make_error_code(std::errc::io_error)));
  EXPECT_EQ(io.kind(), TrackedError::Kind::Io);
  // The system error survives as a comparable code, not just as words.
  EXPECT_EQ(io.io_error(), std::make_error_code(std::errc::io_error));

  auto cancelled = tracked_error_from_git(GitRunError::cancelled());
  EXPECT_EQ(cancelled.kind(), TrackedError::Kind::GitFailed);
  EXPECT_EQ(cancelled.message(), "git failed: git cancelled");
}

TEST(TrackedErrorFromGit, SpawnFailureWarnsOncePerProcess) {
  ::testing::internal::CaptureStderr();
  auto first = tracked_error_from_git(GitRunError::spawn_failed());
  auto second = tracked_error_from_git(GitRunError::spawn_failed());
  // The direct call shares its once-only state with the mapping, so three chances to warn print
  // one line.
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
  // Run on its own, this test triggers the warning itself; the capture keeps it out of the test
  // output.
  auto mapped = tracked_error_from_git(GitRunError::spawn_failed(cause));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mapped.kind(), TrackedError::Kind::GitUnavailable);
  EXPECT_EQ(mapped.io_error(), cause);
  // The debug form of a failed run quotes only the cause's words, without the category and number
  // that a TrackedError shows.
  EXPECT_EQ(GitRunError::spawn_failed(cause).debug(),
            "SpawnFailed(\"Resource temporarily unavailable\")");
  EXPECT_EQ(GitRunError::spawn_failed().debug(), "SpawnFailed");
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// Stands in for a value type that cannot be default-constructed, to show that Result then cannot
// be either.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

static_assert(std::is_default_constructible_v<Result<int, TrackedError>>);
static_assert(std::is_default_constructible_v<Result<std::string, TrackedError>>);
static_assert(!std::is_default_constructible_v<Result<NoDefault, TrackedError>>);
static_assert(std::is_copy_constructible_v<Result<std::string, TrackedError>> &&
              std::is_copy_assignable_v<Result<std::string, TrackedError>> &&
              std::is_nothrow_move_constructible_v<Result<std::string, std::string>>);
// Since int compares fine, the error type alone removes ==. The operator has to be constrained, so
// that this check is false instead of failing to compile.
static_assert(!std::equality_comparable<Result<int, TrackedError>>);  // no == for the error

TEST(Result, IsAValueTypeThatCanBeDeclaredBeforeItIsAssigned) {
  // The default state is success with an empty value, not an error.
  Result<std::string, int> later;
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, "");
  Result<int, std::string> zero;
  EXPECT_EQ(zero.value(), 0) << "value-initialised";

  later = unexpected(7);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), 7);
  // The copy is independent: it still holds error 7 after the original is given text below.
  const Result<std::string, int> copy = later;
  EXPECT_EQ(copy, later);
  later = std::string("text");
  EXPECT_NE(copy, later);
  // The extra parentheses keep the comma between template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(later, (Result<std::string, int>(std::string("text"))));
  // Both sides hold 3, so only the value-or-error state can make them differ.
  EXPECT_NE((Result<int, int>(3)), (Result<int, int>(unexpected(3))))
      << "a value never equals an error";
  EXPECT_EQ(std::move(later).value_or("fallback"), "text");
  EXPECT_EQ((Result<std::string, int>(unexpected(1)).value_or("fallback")), "fallback");

  // With no value to compare, two successes are equal and a success differs from any error.
  Result<void, int> done;
  EXPECT_TRUE(done);
  EXPECT_EQ(done, (Result<void, int>()));
  EXPECT_NE(done, (Result<void, int>(unexpected(1))));
}

}  // namespace
}  // namespace orv
