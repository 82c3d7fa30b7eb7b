// The inter-process file lock: other processes are kept out while it is held and get it once it
// is released, the holder's death releases it, children do not inherit it, and a waiter gives
// up at its deadline and not before.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "platform/process_testing.hpp"
#include "support/test_support.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = FileLock::Clock;
using orv::testing::library_host_request;
using orv::testing::path_text;
using orv::testing::TempDir;

// Whether another process could take the lock now (orv_library_host try-lock).
bool free_for_another_process(const fs::path& path) {
  auto tried = run_process(library_host_request({"try-lock", path_text(path)}));
  EXPECT_TRUE(tried && (tried->exit_code == 0 || tried->exit_code == 75))
      << (tried ? tried->out + tried->err : tried.error().error.message());
  return tried && tried->exit_code == 0;
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Another process that takes the lock and holds it for `hold` before exiting, or until it is
// killed. Constructed once it holds the lock.
class Holder {
 public:
  Holder(const fs::path& path, std::optional<std::chrono::milliseconds> hold) {
    std::vector<std::string> args{"hold-lock", path_text(path), path_text(marker_.path() / "id")};
    if (hold) args.push_back(std::to_string(hold->count()));
    runner_ = std::thread([this, args] { run_ = run_process(library_host_request(args)); });
    for (int i = 0; i < 3000 && id_ == 0; ++i) {
      std::istringstream(orv::testing::read_file(marker_.path() / "id")) >> id_;
      if (id_ == 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(id_, 0) << "the holder did not get the lock";
  }
  ~Holder() {
    if (runner_.joinable()) {
      if (id_ > 0) orv::testing::kill_process(id_);
      runner_.join();
    }
  }
  long id() const { return id_; }
  // Waits for the holder to end; its exit code, or -1 when it could not be run.
  int wait() {
    runner_.join();
    return run_ && *run_ ? (*run_)->exit_code : -1;
  }

 private:
  TempDir marker_;
  long id_ = 0;
  std::optional<Result<ProcessOutput, ProcessFailure>> run_;
  std::thread runner_;
};

TEST(FileLock, KeepsOtherProcessesOutUntilReleasedAndLeavesItsFile) {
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
  TempDir dir;
  const fs::path path = dir / "held.lock";
  auto lock = FileLock::acquire(path, Clock::now());
  ASSERT_TRUE(lock) << lock.error().message();
  // A child that outlives the holder's hold on the lock: were the lock's handle inherited, the
  // child would keep the lock after the release below.
  const fs::path started = dir / "started";
  auto sleeper = orv::testing::helper_request(
      {orv::testing::fake::pids(started), orv::testing::fake::sleep(3s)});
  std::thread child([&sleeper] { (void)run_process(sleeper); });
  for (int i = 0; i < 3000 && orv::testing::read_file(started).empty(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(orv::testing::read_file(started).empty()) << "the child did not start";
  lock->release();
  EXPECT_TRUE(free_for_another_process(path));
  child.join();
}

#ifndef _WIN32
// fork() alone (no exec) gives the child every descriptor, close-on-exec or not; a flock lock
// belongs to the descriptor's open file, so a child keeping its copy would hold the parent's lock
// until it exits.
TEST(FileLock, AChildForkedWhileItIsHeldDoesNotKeepIt) {
  TempDir dir;
  const fs::path path = dir / "held.lock";
  auto lock = FileLock::acquire(path, Clock::now());
  ASSERT_TRUE(lock) << lock.error().message();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::sleep(30);  // outlives the checks below; only async-signal-safe calls in this child
    ::_exit(0);
  }
  EXPECT_FALSE(free_for_another_process(path));
  lock->release();
  EXPECT_TRUE(free_for_another_process(path)) << "the forked child still holds the lock";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}
#endif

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

// A host that is stopping (cancel_all_runs, on Ctrl-C) does not wait out another's lock; a free
// lock it still takes, for the clean-up that may need it.
TEST(FileLock, AWaiterStopsWaitingWhenItsHostCancelsItsRuns) {
  TempDir dir;
  const fs::path path = dir / "held.lock";
  auto held = FileLock::acquire(path, Clock::now());
  ASSERT_TRUE(held) << held.error().message();
  std::thread canceller([] {
    std::this_thread::sleep_for(200ms);
    cancel_all_runs();
  });
  const auto start = Clock::now();
  auto second = FileLock::acquire(path, start + 120s);
  const auto waited = since(start);
  canceller.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::operation_canceled) << second.error().message();
  EXPECT_LT(waited, 60s);

  // Except a wait for the clean-up a stopping host still does: to the deadline.
  const auto cleaning = Clock::now();
  auto clean_up = FileLock::acquire(path, cleaning + 300ms, /*outlives_cancellation=*/true);
  ASSERT_FALSE(clean_up);
  EXPECT_EQ(clean_up.error(), std::errc::timed_out) << clean_up.error().message();
  EXPECT_GE(since(cleaning), 300ms);

  held->release();
  auto free_lock = FileLock::acquire(path, Clock::now() + 120s);
  EXPECT_TRUE(free_lock) << free_lock.error().message();
  reset_cancellation_for_testing();
}

TEST(FileLock, AWaiterGetsTheLockOnceTheHolderLetsGo) {
  TempDir dir;
  const fs::path path = dir / "held.lock";
  Holder holder(path, 1000ms);
  ASSERT_GT(holder.id(), 0);
  const auto start = Clock::now();
  auto lock = FileLock::acquire(path, Clock::now() + 10s);
  const auto waited = since(start);
  EXPECT_TRUE(lock) << lock.error().message();
  EXPECT_GT(waited, 100ms) << "got the lock while the holder still had it";
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(holder.wait(), 0);
}

TEST(FileLock, IsReleasedWhenItsHolderIsKilled) {
  TempDir dir;
  const fs::path path = dir / "held.lock";
  Holder holder(path, std::nullopt);
  ASSERT_GT(holder.id(), 0);
  auto while_held = FileLock::acquire(path, Clock::now() + 20ms);
  ASSERT_FALSE(while_held);
  EXPECT_EQ(while_held.error(), std::errc::timed_out);

  orv::testing::kill_process(holder.id());
  EXPECT_NE(holder.wait(), 0);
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
