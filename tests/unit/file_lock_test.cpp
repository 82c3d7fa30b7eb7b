// The inter-process file lock: other processes are kept out while it is held and get it once it
// is released, the holder's death releases it, children do not inherit it, and a waiter gives
// up at its deadline and not before.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/file_lock.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace orv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = FileLock::Clock;
using orv::testing::TempDir;

bool have_flock_tool() {
  return orv::testing::run_command({"sh", "-c", "command -v flock"}).exit_code == 0;
}

// Whether another process (util-linux flock(1), which uses flock(2)) could take the lock now.
bool free_for_another_process(const fs::path& path) {
  auto tried = orv::testing::run_command({"flock", "-n", "-E", "75", path.string(), "true"});
  EXPECT_TRUE(tried.exit_code == 0 || tried.exit_code == 75) << tried.exit_code << tried.err;
  return tried.exit_code == 0;
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) != pid) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// A child process that takes the lock, reports on a pipe whether it got it, and then holds it
// for `hold` before exiting, or until it is killed. The pid, or -1 when it did not get the lock.
pid_t start_holder(const fs::path& path, std::optional<std::chrono::milliseconds> hold) {
  int report[2];
  if (::pipe(report) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    auto lock = FileLock::acquire(path, Clock::now() + 5s);
    const char got = lock ? 'y' : 'n';
    (void)!::write(report[1], &got, 1);
    if (hold) {
      std::this_thread::sleep_for(*hold);
      ::_exit(0);
    }
    for (;;)
      ::pause();
  }
  ::close(report[1]);
  char got = 'n';
  const bool heard = pid > 0 && ::read(report[0], &got, 1) == 1;
  ::close(report[0]);
  if (heard && got == 'y') return pid;
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    reap(pid);
  }
  ADD_FAILURE() << "the holder did not get the lock";
  return -1;
}

TEST(FileLock, KeepsOtherProcessesOutUntilReleasedAndLeavesItsFile) {
  if (!have_flock_tool()) GTEST_SKIP() << "flock (util-linux) is not installed";
  TempDir dir;
  const fs::path path = dir / "held.lock";
  auto lock = FileLock::acquire(path, Clock::now());
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_FALSE(free_for_another_process(path));
  lock->release();
  EXPECT_TRUE(free_for_another_process(path));
  lock->release();  // a second release changes nothing
  EXPECT_TRUE(fs::is_regular_file(path)) << "removing the file would let two holders in";
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(FileLock, IsNotInheritedByChildrenItsHolderStarts) {
  if (!have_flock_tool()) GTEST_SKIP() << "flock (util-linux) is not installed";
  TempDir dir;
  const fs::path path = dir / "held.lock";
  auto lock = FileLock::acquire(path, Clock::now());
  ASSERT_TRUE(lock) << lock.error().message();
  // A child that outlives the holder's hold on the lock: were the descriptor inherited, the
  // child would keep the lock after the release below.
  pid_t child = -1;
  char sleep_program[] = "sleep", seconds[] = "30";
  char* argv[] = {sleep_program, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  lock->release();
  EXPECT_TRUE(free_for_another_process(path));
  ::kill(child, SIGKILL);
  reap(child);
}

TEST(FileLock, AWaiterGivesUpAtItsDeadlineAndNotBefore) {
  TempDir dir;
  const fs::path path = dir / "held.lock";
  auto held = FileLock::acquire(path, Clock::now());
  ASSERT_TRUE(held) << held.error().message();
  // A second handle conflicts even within one process, as it does between processes.
  for (auto wait : {0ms, 30ms, 200ms}) {
    SCOPED_TRACE(std::to_string(wait.count()) + " ms");
    const auto start = Clock::now();
    auto second = FileLock::acquire(path, start + wait);
    const auto waited = since(start);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::errc::timed_out) << second.error().message();
    EXPECT_GE(waited, wait);
    EXPECT_LT(waited, wait + 1s);
  }
  held->release();
  auto after = FileLock::acquire(path, Clock::now());
  EXPECT_TRUE(after) << after.error().message();
}

TEST(FileLock, AWaiterGetsTheLockOnceTheHolderLetsGo) {
  TempDir dir;
  const fs::path path = dir / "held.lock";
  const auto start = Clock::now();
  const pid_t holder = start_holder(path, 150ms);
  ASSERT_GT(holder, 0);
  auto lock = FileLock::acquire(path, Clock::now() + 10s);
  const auto waited = since(start);
  EXPECT_TRUE(lock) << lock.error().message();
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(reap(holder), 0);
}

TEST(FileLock, IsReleasedWhenItsHolderIsKilled) {
  TempDir dir;
  const fs::path path = dir / "held.lock";
  const pid_t holder = start_holder(path, std::nullopt);
  ASSERT_GT(holder, 0);
  auto while_held = FileLock::acquire(path, Clock::now() + 20ms);
  ASSERT_FALSE(while_held);
  EXPECT_EQ(while_held.error(), std::errc::timed_out);

  ::kill(holder, SIGKILL);
  const int status = reap(holder);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Nothing stale is left: the lock is free at once, with no deadline to wait out.
  auto after = FileLock::acquire(path, Clock::now());
  EXPECT_TRUE(after) << after.error().message();
}

TEST(FileLock, AFileThatCannotBeOpenedIsReportedAtOnce) {
  TempDir dir;
  fs::create_directories(dir / "a-directory");
  const struct {
    const char* what;
    fs::path path;
    std::errc error;
  } cases[] = {
      {"missing directory", dir / "missing" / "held.lock", std::errc::no_such_file_or_directory},
      {"a directory", dir / "a-directory", std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    auto lock = FileLock::acquire(c.path, start + 10s);
    ASSERT_FALSE(lock) << c.what;
    EXPECT_EQ(lock.error(), c.error) << c.what << ": " << lock.error().message();
    EXPECT_LT(since(start), 1s) << c.what;
  }
  EXPECT_FALSE(fs::exists(dir / "missing")) << "directories are never created";
}

TEST(FileLock, MovingHandsTheLockOver) {
  TempDir dir;
  auto first = FileLock::acquire(dir / "first.lock", Clock::now());
  auto second = FileLock::acquire(dir / "second.lock", Clock::now());
  ASSERT_TRUE(first && second);

  FileLock moved = std::move(*first);
  first->release();  // the moved-from object holds nothing
  EXPECT_FALSE(FileLock::acquire(dir / "first.lock", Clock::now()));

  // Assigning over a held lock releases it.
  moved = std::move(*second);
  EXPECT_TRUE(FileLock::acquire(dir / "first.lock", Clock::now()));
  EXPECT_FALSE(FileLock::acquire(dir / "second.lock", Clock::now()));
  moved.release();
  EXPECT_TRUE(FileLock::acquire(dir / "second.lock", Clock::now()));
}

}  // namespace
}  // namespace orv::platform
