/*
 * Checks how the sync settings record is stored in settings.json, from the exact bytes a save
 * writes to what a load makes of damaged input, and how its timestamps are parsed and shifted. The
 * file tests run in an isolated home: they plant bytes, go through load_sync_settings,
 * save_sync_settings or update_sync_settings, and then inspect the record, the raw file and the
 * directory listing. A load answers faults with the default record, whereas parse_sync_record
 * answers them with nullopt and a save with an error code. The update tests add
 * settings.json.lock, which has to be held from reading the record until the changed one is saved.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/settings_internal.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::string_literals;
using testing::read_file;
using testing::write_file;

// The file written for the default record when there was none before.
const std::string kDefaultFile = R"({
  "sync": {
    "state": "unset",
    "remote_url": null,
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  }
})";

// A file that reads as an enabled record; the malformed cases below each break it in one place.
const std::string kEnabledFile = R"({"sync":{"state":"enabled"}})";

// The record kEnabledFile reads as: the other fields keep their defaults, so comparing with it
// also shows that nothing else was picked up from the file.
SyncSettings enabled() {
  SyncSettings record;
  record.state = SyncState::Enabled;
  return record;
}

// Every field set, the texts as awkward as JSON escaping gets.
SyncSettings full_record() {
  // remind_after_ts stays unset here, so the expected text also covers a null standing between
  // fields that have values.
  SyncSettings record;
  record.state = SyncState::Failing;
  record.remote_url = "https://example.invalid/r.git";
  record.last_prompted_ts = "2024-02-29T12:00:00Z";
  // An empty text is not the same as an absent one: this has to come out as "" and not as null.
  record.acked_ts = "";
  // The largest value a counter can hold, 2^32 - 1; the reading tests refuse 4294967296.
  record.consecutive_failures = 4294967295;
  record.recovered_aborts = 7;
  record.last_failure_ts = "2024-03-01T00:00:05Z";
  record.last_failure_reason =
      "say \"no\"\\ \b\f\n\r\t\x01\x1f\x7f / caf\xC3\xA9 \xF0\x9F\x98\x80 \0end"s;
  record.next_retry_after_ts = "2024-03-01T00:05:05Z";
  return record;
}

const std::string kFullRecordJson = R"({
  "state": "failing",
  "remote_url": "https://example.invalid/r.git",
  "last_prompted_ts": "2024-02-29T12:00:00Z",
  "remind_after_ts": null,
  "acked_ts": "",
  "consecutive_failures": 4294967295,
  "recovered_aborts": 7,
  "last_failure_ts": "2024-03-01T00:00:05Z",
  "last_failure_reason": "say \"no\"\\ \b\f\n\r\t\u0001\u001f)"
                                    "\x7f"
                                    R"( / caf)"
                                    "\xC3\xA9 \xF0\x9F\x98\x80"
                                    R"( \u0000end",
  "next_retry_after_ts": "2024-03-01T00:05:05Z"
})";

// Directory iteration has no specified order, so the names are sorted to let callers compare the
// whole listing with a fixed vector. A leftover temporary file then shows up as an extra name.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A depth of 3 gives "[[[]]]", so the number is the count of levels, the innermost empty array
// included.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Gives each test its own home through home_, so files left by one test can't reach another. Tests
// may also put things beside the home directory, under home_.path(), where they don't disturb the
// listing of home_dir().
class SettingsFile : public ::testing::Test {
 protected:
  fs::path file() const { return home_dir() / "settings.json"; }

  // Overwrites the whole file first, so cases run in a loop don't inherit anything from the case
  // before.
  SyncSettings load_from(std::string_view bytes) const {
    write_file(file(), bytes);
    return load_sync_settings();
  }

  // Returns the raw bytes on disk, so callers can check layout as well as content. EXPECT_TRUE is
  // used because the ASSERT macros return without a value and can't stand in a function that
  // returns a string; after a failed save the old content is read back.
  std::string save(const SyncSettings& record) const {
    auto saved = save_sync_settings(record);
    EXPECT_TRUE(saved) << saved.error().message();
    return read_file(file());
  }

  testing::IsolatedHome home_;
};

// ---- Writing -------------------------------------------------------------------------------

TEST_F(SettingsFile, DefaultRecordOnAnEmptyHomeIsWrittenExactlyAndIdenticallyEachTime) {
  // No file exists yet, and that reads as the default record instead of as an error.
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_EQ(save(SyncSettings{}), kDefaultFile);
  // The second save meets an existing file where the first met none, and must still give the same
  // bytes.
  EXPECT_EQ(save(SyncSettings{}), kDefaultFile);
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
}

TEST_F(SettingsFile, EveryFieldIsWrittenInOrderWithJsonEscaping) {
  // Inside the file the record sits one level deeper than sync_record_json prints it, so each line
  // break gets two more spaces: a line starting with two spaces before "state" starts with four.
  // Line breaks within texts are escaped as a backslash and an n, so the loop doesn't touch them.
  std::string expected = "{\n  \"sync\": ";
  for (char c : kFullRecordJson)
    expected += c == '\n' ? "\n  " : std::string(1, c);
  expected += "\n}";
  EXPECT_EQ(save(full_record()), expected);
  EXPECT_EQ(sync_record_json(full_record()), kFullRecordJson);
}

TEST_F(SettingsFile, InvalidUtf8InATextIsWrittenWithReplacementCharacters) {
  SyncSettings record = enabled();
  // The literals are split because a hex escape takes as many hex digits as follow: "\xFFb" would
  // be read as one escape. FF can't start a UTF-8 sequence, and E2 82 is a three-byte sequence cut
  // short; each is expected to become one U+FFFD, bytes EF BF BD.
  record.remote_url =
      "a\xFF"
      "b\xE2\x82";
  std::string written = save(record);
  EXPECT_NE(written.find("\"remote_url\": \"a\xEF\xBF\xBD"
                         "b\xEF\xBF\xBD\""),
            std::string::npos)
      << written;
  // The replacement is lossy: the stored text reads back with the replacement characters, not with
  // the original bytes.
  EXPECT_EQ(load_sync_settings().remote_url,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST_F(SettingsFile, SaveThenLoadGivesTheSameRecord) {
  SyncSettings declined;
  declined.state = SyncState::Declined;
  declined.remote_url = "";
  // The first three bytes are U+2028, a line separator that JSON allows unescaped inside a string,
  // followed by two characters that do need escaping.
  declined.last_failure_reason = "\xE2\x80\xA8\t\"";
  SyncSettings remind = full_record();
  remind.state = SyncState::RemindLater;
  remind.consecutive_failures = 0;
  // full_record has an empty text here; resetting it makes the same field absent, so both forms go
  // through the round trip.
  remind.acked_ts.reset();
  const SyncSettings records[] = {SyncSettings{}, enabled(), full_record(), declined, remind};
  for (const auto& record : records) {
    save(record);
    EXPECT_EQ(load_sync_settings(), record) << sync_record_json(record);
    // The same round trip without the file, which tells a fault in the record's own text from one
    // in storing it.
    EXPECT_EQ(parse_sync_record(sync_record_json(record)), record);
  }
}

TEST_F(SettingsFile, OtherMembersKeepTheirValuesOrderAndLayout) {
  write_file(file(), R"({"A":1,"sync":{"state":"enabled","extra":true},)"
                     R"("B":{"list":[-1,2.5,"x\u00e9",null,true,{}],"empty":[]}})");
  const std::string expected = R"({
  "A": 1,
  "sync": {
    "state": "unset",
    "remote_url": null,
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  },
  "B": {
    "list": [
      -1,
      2.5,
      "x)"
                               "\xC3\xA9"
                               R"(",
      null,
      true,
      {}
    ],
    "empty": []
  }
})";
  EXPECT_EQ(save(SyncSettings{}), expected);
  EXPECT_EQ(save(SyncSettings{}), expected) << "a second save changes nothing";
}

TEST_F(SettingsFile, SyncIsAppendedAfterTheOtherMembers) {
  write_file(file(), R"({"A":"a","B":[]})");
  const std::string written = save(enabled());
  // Searching backwards from position 0 can match at the start or nowhere, so a result of 0 means
  // the text begins with this prefix.
  EXPECT_EQ(written.rfind(
                "{\n  \"A\": \"a\",\n  \"B\": [],\n  \"sync\": {\n    \"state\": \"enabled\",", 0),
            0u)
      << written;
  // The last six characters close the record and then the file, so nothing follows sync.
  EXPECT_EQ(written.substr(written.size() - 6), "\n  }\n}");
}

TEST_F(SettingsFile, AFileWithoutAReadableObjectIsReplacedByOneHoldingOnlySync) {
  // These are JSON values that aren't objects, empty and cut-off text, a bad byte, trailing
  // garbage, and nesting beyond the limit of 128 levels. The last two contain a well-formed start,
  // yet nothing of it is kept: "keep" is gone after the save.
  const std::string cases[] = {
      "[1,2]", "null", "\"text\"",         "",
      "{",     "\xFF", R"({"sync":{}} x)", R"({"keep":)" + nested_arrays(200) + "}",
  };
  for (const auto& old : cases) {
    write_file(file(), old);
    EXPECT_EQ(save(SyncSettings{}), kDefaultFile) << testing::read_file(file()) << " was: " << old;
  }
}

TEST_F(SettingsFile, ADuplicatedSyncMemberReadsTheLaterAndIsWrittenWhereTheFirstStood) {
  // The two sync values differ, so the loaded state tells which one counted: the later "enabled".
  // A member stands between them, so the position of the written one shows too.
  write_file(file(), R"({"sync":{"state":"failing"},"x":0,"sync":{"state":"enabled"}})");
  EXPECT_EQ(load_sync_settings(), enabled());
  const std::string written = save(enabled());
  EXPECT_LT(written.find("\"sync\""), written.find("\"x\""));
  // The second search starts one character past the first match, so finding nothing proves that
  // the duplicate was merged away.
  EXPECT_EQ(written.find("\"sync\"", written.find("\"sync\"") + 1), std::string::npos);
}

// ---- Replacing the file --------------------------------------------------------------------

TEST_F(SettingsFile, ASaveReplacesTheFileAndLeavesNothingElseBehind) {
  write_file(file(), kEnabledFile);
  // An in-place rewrite would show through a second link to the old file; a replacement doesn't.
  const fs::path old_link = home_.path() / "old-settings";
  fs::create_hard_link(file(), old_link);
  save(full_record());
  EXPECT_EQ(read_file(old_link), kEnabledFile);
  // The listing shows that whatever the save used to build the new file is gone from the home
  // afterwards.
  EXPECT_EQ(entries(home_dir()), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFile, AFailedRenameReportsTheErrorAndKeepsTheOldFile) {
  // A non-empty directory cannot be renamed over, whoever runs the test (root included).
  fs::create_directories(file());
  // The file inside makes the directory non-empty, and serves afterwards as proof that its content
  // was not touched.
  write_file(file() / "inside", "old bytes");
  auto saved = save_sync_settings(enabled());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), std::errc::is_a_directory) << saved.error().message();
  EXPECT_EQ(read_file(file() / "inside"), "old bytes");
  EXPECT_EQ(entries(home_dir()), std::vector<std::string>{"settings.json"});
  // A directory in place of the file also reads as the default record, without an exception.
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
}

TEST_F(SettingsFile, AFailedWriteReportsTheErrorAndLeavesNoTemporaryFile) {
  // A home that is a regular file: nothing can be created below it.
  const fs::path blocker = home_.path() / "blocker";
  write_file(blocker, "old bytes");
  testing::ScopedEnv env("ORV_HOME", testing::path_text(blocker));
  // Taken after the blocker exists and before the save, so an equal listing later means the failed
  // save left nothing next to it.
  const auto before = entries(home_.path());
  auto saved = save_sync_settings(enabled());
  ASSERT_FALSE(saved);
#ifdef _WIN32
  // Windows reports a path through a file as a path that does not exist.
  EXPECT_EQ(saved.error(), std::errc::no_such_file_or_directory) << saved.error().message();
#else
  EXPECT_EQ(saved.error(), std::errc::not_a_directory) << saved.error().message();
#endif
  EXPECT_EQ(read_file(blocker), "old bytes");
  EXPECT_EQ(entries(home_.path()), before);
  // ORV_HOME still names the blocker here, so this covers loading from a home that can't contain
  // files.
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
}

TEST_F(SettingsFile, ASymbolicLinkIsWrittenThroughAndKept) {
#ifdef _WIN32
  GTEST_SKIP() << "needs symbolic links, which Wine only pretends to create";
#endif
  const fs::path elsewhere = home_.path() / "dotfiles";
  fs::create_directories(elsewhere);
  // The target has another name and another directory than settings.json, and holds a foreign
  // member that must survive. That member can be kept only if the save reads through the link as
  // well as writing through it.
  write_file(elsewhere / "orv.json", R"({"theme":"dark"})");
  fs::create_symlink(elsewhere / "orv.json", file());
  save(enabled());
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_NE(read_file(elsewhere / "orv.json").find("\"theme\": \"dark\""), std::string::npos);
  EXPECT_EQ(load_sync_settings(), enabled());
  // Nothing may be left beside the link's target either, since that is where the replaced file
  // lives.
  EXPECT_EQ(entries(elsewhere), std::vector<std::string>{"orv.json"});
}

// A link to a device, a FIFO or a directory is not a settings file to replace: renaming a new
// file over its target (as root, over /dev/zero) would destroy what the link names.
TEST_F(SettingsFile, ALinkToSomethingOtherThanAFileIsLeftAsItIs) {
#ifdef _WIN32
  GTEST_SKIP() << "needs symbolic links and FIFOs";
#else
  const fs::path fifo = home_.path() / "a-fifo";
  ASSERT_EQ(orv::testing::run_command({"mkfifo", fifo.string()}).exit_code, 0);
  fs::create_symlink(fifo, file());
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. A
  // save that opened the target without looking at its type first could hang at this point instead
  // of failing.
  auto saved = save_sync_settings(enabled());
  EXPECT_FALSE(saved);
  EXPECT_TRUE(fs::is_fifo(fifo)) << "the link's target was replaced";
  EXPECT_TRUE(fs::is_symlink(file()));
#endif
}

TEST_F(SettingsFile, APrivateFileStaysPrivate) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permission bits; Windows files keep their access control list";
#endif
  write_file(file(), kEnabledFile);
  // A newly created file gets its permissions from the creating process, so replacing the old one
  // could quietly open it to other users. The save has to carry the narrower bits over.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  save(full_record());
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Saves and loads in two processes at once: on Windows a reader that does not share delete
// access makes the rename of a save fail, and a reader that meets the replacement in progress
// may fail to open the file; neither may happen.
TEST_F(SettingsFile, ConcurrentSavesAndLoadsInOtherProcessesNeverFailOrReadTheDefault) {
  // The two records orv_library_host alternates between; it loads either as a success.
  SyncSettings first = enabled();
  first.remote_url = "https://example.invalid/even.git";
  // Seeds the file before either process starts. The loader may run first, and a missing file
  // would read as the default record, which it must not see.
  save(first);
  // Each thread fills its own variable, and both are read after the joins, so no further locking
  // is needed.
  std::optional<Result<platform::ProcessOutput, platform::ProcessFailure>> saver, loader;
  std::thread saving([&saver] {
    saver = platform::run_process(testing::library_host_request({"save-settings", "300"}));
  });
  std::thread loading([&loader] {
    loader = platform::run_process(testing::library_host_request({"load-settings", "300"}));
  });
  saving.join();
  loading.join();
  for (auto* run : {&saver, &loader}) {
    // The optional is tested before the result inside it, so neither is dereferenced when empty.
    // The message makes the same distinction: it is blank if no result was stored, and the process
    // error otherwise.
    ASSERT_TRUE(*run && **run) << (*run ? (**run).error().error.message() : "");
    EXPECT_EQ((**run)->exit_code, 0) << (**run)->out << (**run)->err;
  }
  EXPECT_EQ(entries(home_dir()), std::vector<std::string>{"settings.json"});
}

// ---- Updating under the lock ----------------------------------------------------------------

class SettingsUpdate : public SettingsFile {
 protected:
  fs::path lock_file() const { return home_dir() / "settings.json.lock"; }

  // Adding one instead of setting a value makes the stored number show how often the change was
  // applied, and that it started from the loaded record.
  static Result<void, std::error_code> count_a_failure() {
    return update_sync_settings([](SyncSettings& record) { ++record.consecutive_failures; });
  }

  // The deadline is the present moment, so a lock that is still held makes this return false
  // instead of waiting. The acquired lock is a temporary that lasts no longer than the expression.
  bool lock_is_free() const {
    return platform::FileLock::acquire(lock_file(), platform::FileLock::Clock::now()).has_value();
  }
};

TEST_F(SettingsUpdate, ChangesWhatTheChangeTouchesKeepsTheRestAndReleasesTheLock) {
  // The stored record has a remote_url that the change doesn't touch, and the file has a member
  // outside sync, so losing either one would show.
  write_file(file(), R"({"theme":"dark","sync":{"state":"enabled","remote_url":"u"}})");
  ASSERT_TRUE(update_sync_settings([](SyncSettings& record) {
    EXPECT_EQ(record.remote_url, "u") << "the change is given the stored record";
    record.consecutive_failures = 3;
  }));
  SyncSettings expected = enabled();
  expected.remote_url = "u";
  expected.consecutive_failures = 3;
  EXPECT_EQ(load_sync_settings(), expected);
  EXPECT_EQ(read_file(file()).rfind("{\n  \"theme\": \"dark\",\n  \"sync\": {", 0), 0u)
      << read_file(file());
  // The lock file stays beside settings.json, empty, and is no part of it.
  EXPECT_EQ(entries(home_dir()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
  EXPECT_EQ(fs::file_size(lock_file()), 0u);
  EXPECT_TRUE(lock_is_free());
}

TEST_F(SettingsUpdate, WorksInAHomeThatDoesNotExistYet) {
  // Two directory levels are missing. They have to be created before the lock file can be opened,
  // which is before any save takes place.
  const fs::path fresh = home_.path() / "not" / "yet";
  testing::ScopedEnv env("ORV_HOME", testing::path_text(fresh));
  ASSERT_TRUE(count_a_failure());
  EXPECT_EQ(load_sync_settings().consecutive_failures, 1u);
  EXPECT_TRUE(fs::exists(fresh / "settings.json.lock"));
}

TEST_F(SettingsUpdate, WaitsForTheHolderOfTheLock) {
  // The holder and the updater are threads of one process, so the lock must exclude between
  // separately opened descriptors. POSIX record locks belong to the process as a whole and would
  // let the updater straight through.
  auto held = platform::FileLock::acquire(lock_file(), platform::FileLock::Clock::now());
  ASSERT_TRUE(held);
  // Atomic because the main thread reads it while the updater may be writing it.
  std::atomic<bool> changed{false};
  std::thread updater([&] {
    EXPECT_TRUE(update_sync_settings([&](SyncSettings& record) {
      changed = true;
      ++record.consecutive_failures;
    }));
  });
  // The updater is waiting once it has the lock file open beside the holder's descriptor.
  if (testing::descriptors_open_on(lock_file())) {
    // Two descriptors are the holder's and the updater's. The 60 seconds are an upper bound for a
    // slow machine, not a delay that is normally spent.
    EXPECT_TRUE(testing::wait_for_descriptors_on(lock_file(), 2, 60s))
        << "the updater never opened the lock file";
    std::this_thread::sleep_for(20ms);  // time for a lock that did not hold to let it through
  } else {
    // A fixed delay is the fallback. If the updater starts later than this, the two checks below
    // prove less, but they don't fail wrongly.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(changed) << "updated while another held the lock";
  EXPECT_FALSE(fs::exists(file())) << "updated while another held the lock";
  // Must come before the join: the updater is waiting for this lock, so joining first would leave
  // both threads waiting on each other.
  held->release();
  updater.join();
  EXPECT_TRUE(changed);
  EXPECT_EQ(load_sync_settings().consecutive_failures, 1u);
}

TEST_F(SettingsUpdate, AHolderThatNeverLetsGoFailsTheUpdateRatherThanLoseItsOwn) {
  write_file(file(), kEnabledFile);
  const auto held = platform::FileLock::acquire(lock_file(), platform::FileLock::Clock::now());
  ASSERT_TRUE(held);
  // Shortens the wait for the lock to two seconds while this object is in scope, so the time-out
  // can be reached within a test.
  testing::ShortLockWaits short_wait(2s);
  const auto start = steady_clock::now();
  auto updated = count_a_failure();
  // The start was taken before the update began, so the measured time can't come out shorter than
  // the wait itself.
  EXPECT_GE(steady_clock::now() - start, 2s) << "gave up before the wait was over";
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), std::errc::timed_out);
  // Writing without the lock could overwrite what the holder is about to save, so a time-out must
  // leave the bytes exactly as they were.
  EXPECT_EQ(read_file(file()), kEnabledFile) << "nothing written beside the holder";
}

TEST_F(SettingsUpdate, GoesAheadAtOnceWhenTheLockFileCannotBeOpened) {
  // A directory at the lock's path can't be opened as a lock file. That is treated differently
  // from a held lock: the update goes ahead without one, instead of waiting or failing.
  fs::create_directories(lock_file());
  const auto start = steady_clock::now();
  ASSERT_TRUE(count_a_failure());
  // A wait for the lock would last minutes; the save's flushes alone can take a second on a
  // loaded machine under a sanitizer.
  EXPECT_LT(steady_clock::now() - start, 10s);
  EXPECT_EQ(load_sync_settings().consecutive_failures, 1u);
}

TEST_F(SettingsUpdate, AChangeThatThrowsSavesNothingAndReleasesTheLock) {
  write_file(file(), kEnabledFile);
  // The record is altered before the throw, so a save made while the exception passes through
  // would leave a 9 in the file. The exception itself must reach the caller.
  EXPECT_THROW((void)update_sync_settings([](SyncSettings& record) {
                 record.consecutive_failures = 9;
                 throw std::runtime_error("change failed");
               }),
               std::runtime_error);
  EXPECT_EQ(read_file(file()), kEnabledFile);
  // A lock kept after the exception would make later updates wait until they time out.
  EXPECT_TRUE(lock_is_free());
}

// ---- Reading -------------------------------------------------------------------------------

struct Unreadable {
  // The text is a std::string, not a pointer, so a case can be joined from pieces and may contain
  // NUL bytes.
  const char* what;
  std::string text;
};

// Reading is all or nothing: one bad field discards the whole record. That is why most of the bad
// states come with a remote_url: a reader that merely skipped the state would return a record with
// that text, which differs from the default. Numbers are judged by how they are written, so -0,
// 1.0 and 1e2 are refused although their values are whole.
TEST_F(SettingsFile, ARecordWithAnyFaultReadsAsTheDefaultRecord) {
  // The value of "sync"; each would read as a non-default record if read partly.
  const Unreadable cases[] = {
      {"state with a capital", R"({"state":"Enabled","remote_url":"u"})"},
      {"state outside the five", R"({"state":"on","remote_url":"u"})"},
      {"state null", R"({"state":null,"remote_url":"u"})"},
      {"state as a number", R"({"state":1,"remote_url":"u"})"},
      {"state object with two members", R"({"state":{"enabled":null,"failing":null}})"},
      {"state object with a non-null value", R"({"state":{"enabled":{}},"remote_url":"u"})"},
      {"state object with an unknown name", R"({"state":{"Enabled":null},"remote_url":"u"})"},
      {"empty state object", R"({"state":{},"remote_url":"u"})"},
      {"state as an array", R"({"state":["enabled"],"remote_url":"u"})"},
      {"negative counter", R"({"state":"enabled","consecutive_failures":-1})"},
      {"negative zero", R"({"state":"enabled","consecutive_failures":-0})"},
      {"fraction", R"({"state":"enabled","consecutive_failures":1.5})"},
      {"integral fraction", R"({"state":"enabled","recovered_aborts":1.0})"},
      {"exponent", R"({"state":"enabled","recovered_aborts":1e2})"},
      {"one past the largest counter", R"({"state":"enabled","consecutive_failures":4294967296})"},
      {"huge counter", R"({"state":"enabled","consecutive_failures":123456789012345678901234})"},
      {"null counter", R"({"state":"enabled","consecutive_failures":null})"},
      {"counter as text", R"({"state":"enabled","consecutive_failures":"3"})"},
      {"number for a text", R"({"state":"enabled","remote_url":5})"},
      {"object for a text", R"({"state":"enabled","last_failure_reason":{}})"},
      {"boolean for a text", R"({"state":"enabled","acked_ts":true})"},
      {"eleven elements", R"(["enabled",null,null,null,null,0,0,null,null,null,null])"},
      {"array element of the wrong kind", R"(["enabled",1])"},
      {"later duplicate invalid",
       R"({"state":"enabled","consecutive_failures":2,"consecutive_failures":-2})"},
      {"sync null", "null"},
      {"sync a string", R"("enabled")"},
      {"sync a number", "1"},
  };
  // Shows that the undamaged text does read as enabled, so a default record below comes from the
  // fault and not from a load that fails on everything.
  ASSERT_EQ(load_from(kEnabledFile), enabled());
  for (const auto& c : cases) {
    EXPECT_EQ(load_from(R"({"sync":)" + c.text + "}"), SyncSettings{}) << c.what;
    // The caller of the parser can tell a fault from a genuine default record, which a load can't
    // express.
    EXPECT_EQ(parse_sync_record(c.text), std::nullopt) << c.what;
  }
}

TEST_F(SettingsFile, AFileThatIsNotOneJsonObjectWithSyncReadsAsTheDefaultRecord) {
  // Nearly all of these contain a valid enabled record, so the default shows that a fault
  // elsewhere in the file makes sync unreadable too. In the NUL case the s suffix keeps the bytes
  // after the NUL; 1e400 is correct JSON but too large for a double.
  const Unreadable cases[] = {
      {"empty file", ""},
      {"only white space", " \r\n\t"},
      {"not JSON", "sync = enabled"},
      {"trailing garbage", kEnabledFile + "x"},
      {"a second value", kEnabledFile + " {}"},
      {"NUL and garbage after the value", kEnabledFile + "\0x"s},
      {"byte-order mark", "\xEF\xBB\xBF" + kEnabledFile},
      {"invalid UTF-8 in another member", R"({"sync":{"state":"enabled"},"x":")"
                                          "\xFF\"}"},
      {"lone surrogate escape", R"({"sync":{"state":"enabled"},"x":"\ud800"})"},
      {"comment", R"({/**/"sync":{"state":"enabled"}})"},
      {"trailing comma", R"({"sync":{"state":"enabled"},})"},
      {"top-level array", "[" + kEnabledFile + "]"},
      {"no sync member", R"({"Sync":{"state":"enabled"}})"},
      {"number out of range elsewhere", R"({"sync":{"state":"enabled"},"x":1e400})"},
      {"too deep elsewhere", R"({"sync":{"state":"enabled"},"x":)" + nested_arrays(100000) + "}"},
  };
  // Just the load is checked here, because these faults concern the whole file and
  // parse_sync_record is given no more than the value of sync.
  for (const auto& c : cases) {
    EXPECT_EQ(load_from(c.text), SyncSettings{}) << c.what;
  }
}

TEST_F(SettingsFile, OddButValidRecordsRead) {
  struct Case {
    const char* what;
    std::string text;
    SyncSettings expected;
  };
  SyncSettings with_url = enabled();
  with_url.remote_url = "git@host:r.git";
  SyncSettings failing;
  failing.state = SyncState::Failing;
  SyncSettings largest = enabled();
  largest.consecutive_failures = 4294967295;
  SyncSettings declined;
  declined.state = SyncState::Declined;
  SyncSettings reason;
  reason.last_failure_reason = "a\"b\\c/\xC3\xA9\xF0\x9F\x98\x80";
  // A record may also be an array holding the fields in their written order; missing trailing
  // elements take their defaults, so "[]" is the default record. For duplicates the later value
  // decides, which lets a valid state make up for an invalid one before it. A state may be an
  // object with one name and a null value.
  const Case cases[] = {
      {"only the state", R"({"state":"enabled"})", enabled()},
      {"no members", "{}", SyncSettings{}},
      {"state object form", R"({"state":{"failing":null}})", failing},
      {"array form with fewer elements", R"(["enabled","git@host:r.git",null])", with_url},
      {"empty array", "[]", SyncSettings{}},
      {"array form, all ten",
       R"([{"enabled":null},"git@host:r.git",null,null,null,0,0,null,null,null])", with_url},
      {"later duplicate valid", R"({"state":"Enabled","state":"enabled"})", enabled()},
      {"later duplicate null", R"({"state":"enabled","remote_url":"x","remote_url":null})",
       enabled()},
      {"largest counter", R"({"state":"enabled","consecutive_failures":4294967295})", largest},
      {"unknown member ignored", R"({"state":"declined","colour":[1,{"x":-1.5}]})", declined},
      {"null texts", R"({"state":"enabled","remote_url":null,"next_retry_after_ts":null})",
       enabled()},
      {"escapes", R"({"last_failure_reason":"a\"b\\c\/\u00e9\ud83d\ude00"})", reason},
      {"white space around", " \t\r\n{ \"state\" : \"declined\" }\n ", declined},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load_from(R"({"sync":)" + c.text + "}"), c.expected) << c.what;
    EXPECT_EQ(parse_sync_record(c.text), c.expected) << c.what;
  }
  EXPECT_EQ(load_from(" \n" + kEnabledFile + "\r\n\t "), enabled())
      << "white space around the file";
}

TEST_F(SettingsFile, NestingUpToTheLimitIsKeptAndBeyondItIsUnreadable) {
  // The top-level object is the first level: 128 levels are read, one more is not.
  const auto file_nested = [](int depth) {
    // The surrounding object counts as one level, so a depth of 128 needs 127 arrays inside it.
    return R"({"sync":{"state":"enabled"},"deep":)" + nested_arrays(depth - 1) + "}";
  };
  const std::string at_limit = file_nested(128);
  EXPECT_EQ(load_from(at_limit), enabled());
  const std::string written = save(enabled());
  // The save lays the arrays out over many lines, so the parsed values are compared instead of the
  // text.
  EXPECT_EQ(nlohmann::json::parse(written)["deep"], nlohmann::json::parse(at_limit)["deep"]);

  EXPECT_EQ(load_from(file_nested(129)), SyncSettings{});
  // The file with 129 levels counts as unreadable, so the save starts afresh and "deep" isn't
  // carried over.
  EXPECT_EQ(save(SyncSettings{}), kDefaultFile);
}

TEST_F(SettingsFile, HugelyNestedInputNeitherCrashesNorReads) {
  // Builds {"a":{"a":...0}} with 100000 levels, since objects may take another path through a
  // parser than arrays do.
  const std::string deep_objects = [] {
    std::string text;
    for (int i = 0; i < 100000; ++i)
      text += R"({"a":)";
    return text + "0" + std::string(100000, '}');
  }();
  // At this depth a parser or destructor that recurses once per level could exhaust the stack, so
  // the check is as much about returning at all as about the result. It covers the record parser,
  // the file itself, the value of sync, and the save, which reads the old file before replacing
  // it.
  for (const auto& deep : {nested_arrays(100000), deep_objects}) {
    EXPECT_EQ(parse_sync_record(deep), std::nullopt);
    EXPECT_EQ(load_from(deep), SyncSettings{});
    EXPECT_EQ(load_from(R"({"sync":)" + deep + "}"), SyncSettings{});
    EXPECT_EQ(save(SyncSettings{}), kDefaultFile);
  }
}

// ---- States and timestamps -----------------------------------------------------------------

TEST(SyncStateText, IsOneOfFiveExactStrings) {
  const std::pair<SyncState, std::string_view> states[] = {
      {SyncState::Unset, "unset"},       {SyncState::Enabled, "enabled"},
      {SyncState::Declined, "declined"}, {SyncState::RemindLater, "remind-later"},
      {SyncState::Failing, "failing"},
  };
  for (const auto& [state, text] : states) {
    EXPECT_EQ(to_string(state), text);
    EXPECT_EQ(parse_sync_state(text), state);
  }
  // Near misses in case, trailing space and separator, plus an empty text and a number: the match
  // is exact, with no trimming or folding.
  for (std::string_view other : {"Enabled", "ENABLED", "enabled ", "remind_later", "", "0"}) {
    EXPECT_EQ(parse_sync_state(other), std::nullopt) << other;
  }
  // A value outside the five states still gives a text that parse_sync_state accepts, so writing
  // it can't produce an unreadable file.
  EXPECT_EQ(to_string(static_cast<SyncState>(9)), "unset");
}

TEST(Timestamp, ParsesExactlyTheTwentyCharacterUtcForm) {
  // The dates include a leap day in a century divisible by 400, a second before the epoch, and
  // both ends of the four-digit range. Each must also format back to the same text.
  const std::pair<std::string_view, sys_seconds> valid[] = {
      {"1970-01-01T00:00:00Z", sys_seconds{}},
      {"2024-02-29T23:59:59Z", sys_days{2024y / February / 29} + 23h + 59min + 59s},
      {"2000-02-29T00:00:00Z", sys_days{2000y / February / 29}},
      {"1969-12-31T23:59:59Z", sys_seconds{-1s}},
      {"0000-01-01T00:00:00Z", sys_days{year{0} / January / 1}},
      {"9999-12-31T23:59:59Z", sys_days{year{9999} / December / 31} + 86399s},
  };
  for (const auto& [text, time] : valid) {
    EXPECT_EQ(parse_timestamp(text), time) << text;
    EXPECT_EQ(format_timestamp(time), text);
  }
  const std::string_view invalid[] = {
      "2023-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // a century that is not one
      "2024-04-31T00:00:00Z",      "2024-13-01T00:00:00Z",
      "2024-00-10T00:00:00Z",      "2024-01-00T00:00:00Z",
      "2024-01-01T24:00:00Z",      "2024-01-01T23:60:00Z",
      "2024-01-01T23:59:60Z",  // leap second
      "2024-01-01t00:00:00Z",      "2024-01-01T00:00:00z",
      "2024-01-01T00:00:00",       "2024-01-01 00:00:00Z",
      "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00.5Z",
      "2024-1-01T00:00:00Z",       "24-01-01T00:00:00Z",
      "+2024-01-01T00:00:00Z",     "02024-01-01T00:00:00Z",
      " 2024-01-01T00:00:00Z",     "2024-01-01T00:00:00Z\n",
      "2024-01-01T00:00:0aZ",      "2024-01-01T00:00:-1Z",
      "2024/01/01T00:00:00Z",      "",
  };
  for (auto text : invalid) {
    EXPECT_EQ(parse_timestamp(text), std::nullopt) << text;
    // Text that can't be parsed stays nullopt when shifted; no time is made up for it.
    EXPECT_EQ(add_seconds(text, 1), std::nullopt) << text;
  }
}

TEST(Timestamp, YearsOutsideFourDigitsClampToTheEnds) {
  EXPECT_EQ(format_timestamp(sys_days{year{-1} / December / 31}), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_timestamp(sys_days{year{10000} / January / 1}), "9999-12-31T23:59:59Z");
  // The extremes of sys_seconds lie far outside the years std::chrono::year can hold, so the clamp
  // can't depend on breaking the time into a date first.
  EXPECT_EQ(format_timestamp(sys_seconds::min()), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_timestamp(sys_seconds::max()), "9999-12-31T23:59:59Z");
}

TEST(Timestamp, AddSecondsCarriesAcrossDaysMonthsAndYearsAndClamps) {
  // Adding kMax to a date after 1970 would overflow a 64-bit count of seconds, which is undefined
  // for signed integers, so the sum must be bounded before it is formed.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The 366-day row starts after the leap day: 365 days lead to 2025-03-01, and one more to
  // 2025-03-02. The rows beyond either end stop at the first or last second that four digits can
  // express.
  const std::tuple<std::string_view, std::int64_t, std::string_view> cases[] = {
      {"2024-02-28T23:59:59Z", 1, "2024-02-29T00:00:00Z"},
      {"2023-02-28T23:59:59Z", 1, "2023-03-01T00:00:00Z"},
      {"2023-12-31T23:59:30Z", 30, "2024-01-01T00:00:00Z"},
      {"2024-03-01T00:00:00Z", -1, "2024-02-29T23:59:59Z"},
      {"2024-03-01T00:00:00Z", 0, "2024-03-01T00:00:00Z"},
      {"2024-03-01T00:00:00Z", 86400 * 366, "2025-03-02T00:00:00Z"},
      {"1970-01-01T00:00:00Z", -86400, "1969-12-31T00:00:00Z"},
      {"9999-12-31T23:59:00Z", 3600, "9999-12-31T23:59:59Z"},
      {"2024-03-01T00:00:00Z", kMax, "9999-12-31T23:59:59Z"},
      {"0000-01-01T00:00:01Z", -2, "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", kMin, "0000-01-01T00:00:00Z"},
  };
  for (const auto& [text, seconds, expected] : cases) {
    EXPECT_EQ(add_seconds(text, seconds), expected) << text << " + " << seconds;
  }
}

TEST(Timestamp, NowIsTheCurrentSecondWithTheFractionDropped) {
  // The clock may pass into the next second during the call, so the result is held between two
  // readings instead of being compared with one.
  const auto before = floor<seconds>(system_clock::now());
  const std::string now = now_timestamp();
  const auto after = floor<seconds>(system_clock::now());
  ASSERT_EQ(now.size(), 20u);
  auto parsed = parse_timestamp(now);
  ASSERT_TRUE(parsed) << now;
  EXPECT_LE(before, *parsed);
  EXPECT_LE(*parsed, after);

  const auto epoch = system_clock::time_point{};
  EXPECT_EQ(detail::timestamp_of(epoch + 999ms), "1970-01-01T00:00:00Z");
  // Before the epoch, dropping the fraction means rounding down: -500 ms becomes -1 s, hence
  // 23:59:59. Cutting towards zero would give 1970-01-01T00:00:00Z, a time that hasn't come yet.
  EXPECT_EQ(detail::timestamp_of(epoch - 500ms), "1969-12-31T23:59:59Z");
  // A whole second has no fraction to drop, so -1000 ms must not slip down to 23:59:58.
  EXPECT_EQ(detail::timestamp_of(epoch - 1000ms), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace orv
