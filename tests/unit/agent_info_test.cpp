/*
 * Tests an agent's record from building through encoding to writing on disk. The fixture gives the
 * first tests a home of their own and a fixed machine name, so a built record can be compared
 * field by field, with its times taken either from the clock or from the old file's modification
 * time. The parser, timestamp and encoder tests need no home and feed fixed values straight in.
 * The last tests check the atomic write through what it leaves in the directory, the errors it
 * returns and how it treats planted links.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/settings_internal.hpp"
#include "common/tracked/agent_info.hpp"
#include "orv/home.hpp"
#include "orv/tracked.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

using namespace std::chrono;
using testing::IsolatedHome;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The legacy record's modification time carries a fraction, which the record must drop.
const sys_time<milliseconds> kLegacyTime =
    sys_days{year{2024} / February / 29} + 12h + 34min + 56s + 789ms;
// kLegacyTime with its 789 ms cut off, not rounded up to 57. The two constants must change
// together, since the tests set the one and expect the other.
constexpr std::string_view kLegacyStamp = "2024-02-29T12:34:56Z";

// Independent of the library's formatter: the calendar of <chrono>. The clock is the
// fine-grained one the library reads; time() reads a coarse clock that can lag it by a tick and
// so sort before a stamp taken just earlier.
std::string utc_now_text() {
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(now - day);
  char buffer[32];
  // Zero-padded fields of fixed width make text order the same as time order, so the first test
  // can compare stamps as strings.
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()));
  return buffer;
}

// Both members act for the life of one test: the home is set up before the machine name, and the
// name is restored before the home goes.
class AgentInfoTest : public ::testing::Test {
 protected:
  // Puts a record where build_agent_info looks for it and returns its path, so that a test can
  // read the bytes back afterwards.
  std::filesystem::path write_legacy(std::string_view id, std::string_view content) {
    auto path = agent_info_path(id);
    std::filesystem::create_directories(path.parent_path());
    write_file(path, content);
    // Set after the write, which would itself move the modification time to now. The file clock's
    // epoch may differ from the system clock's, hence the conversion.
    std::filesystem::last_write_time(path, file_clock::from_sys(kLegacyTime));
    return path;
  }

  IsolatedHome home_;
  ScopedEnv machine_{"COMPUTERNAME", "box-1"};
};

TEST_F(AgentInfoTest, WithoutALegacyRecordEverythingIsNow) {
  // The stamp is taken somewhere between these two readings, so it must lie within them even when
  // the second changes during the call.
  const std::string before = utc_now_text();
  AgentInfo info = build_agent_info("quill");
  const std::string after = utc_now_text();

  const std::string t = info.last_started;
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
  // One value of t fills three places, so the record must use a single stamp throughout. With no
  // project known, the last_project_name key is left out rather than written as null.
  EXPECT_EQ(
      encode_agent_info(info),
      R"({"agent_id":"quill","last_started":")" + t +
          R"(","last_machine_name":"box-1","machine_history":[{"name":"box-1","first_seen":")" + t +
          R"(","last_seen":")" + t + R"("}],"project_history":[]})");
  EXPECT_FALSE(std::filesystem::exists(home_ / "home" / "owlery" / "quill"))
      << "reading the legacy record creates nothing";
}

TEST_F(AgentInfoTest, OnlyTheLegacyProjectHistoryIsCarriedOver) {
  const std::string t(kLegacyStamp);
  // A bare name gets an empty branch and the file's time for both stamps. A full entry keeps its
  // own texts as they are, even one that is no timestamp.
  const ProjectHistoryEntry proj{"proj", "", t, t};
  const ProjectHistoryEntry web{"web", "main", "2023-01-01T00:00:00Z", "not validated"};
  const struct {
    const char* what;
    std::string content;
    std::vector<ProjectHistoryEntry> expected;
  } cases[] = {
      {"bare name and full entry",
       R"({"agent_id":"other","last_started":"1999-01-01T00:00:00Z","last_machine_name":"old",
           "machine_history":[{"name":"old","first_seen":"x","last_seen":"y"}],
           "project_history":["proj",{"name":"web","branch":"main","first_seen":"2023-01-01T00:00:00Z",
                                      "last_seen":"not validated","extra":true}]})",
       {proj, web}},
      {"not JSON", R"({"project_history":["proj")", {}},
      {"invalid UTF-8 in the JSON", "{\"project_history\":[\"pr\xFFoj\"]}", {}},
      {"history not an array", R"({"project_history":{"name":"proj"}})", {}},
      {"top level not an object", R"(["proj"])", {}},
      {"empty file", "", {}},
      // Read by the one rule of settings.json too: what follows a NUL is not ignored, and a
      // byte-order mark is not JSON.
      {"NUL and trailing bytes",
       std::string(R"({"project_history":["proj"]})") + '\0' + "junk",
       {}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"project_history":["proj"]})",
       {}},
      {"trailing white space", "{\"project_history\":[\"proj\"]}\n \t", {proj}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the same file and sets its time again, so t holds for every row,
    // including those whose content cannot be parsed.
    auto legacy = write_legacy("quill", c.content);
    AgentInfo info = build_agent_info("quill");
    EXPECT_EQ(info.agent_id, "quill");
    EXPECT_EQ(info.last_started, t);
    EXPECT_EQ(info.last_machine_name, "box-1");
    EXPECT_EQ(info.machine_history, (std::vector<MachineHistoryEntry>{{"box-1", t, t}}));
    EXPECT_EQ(info.project_history, c.expected);
    // The first carried-over entry names the last project: {proj, web} gives "proj", and an empty
    // history gives no value.
    EXPECT_EQ(info.last_project_name,
              c.expected.empty() ? std::nullopt : std::optional<std::string>(c.expected[0].name));
    EXPECT_EQ(read_file(legacy), c.content) << "the legacy record is only read";
  }
}

// A record read while another process replaces it: on Windows a reader that does not share
// delete access makes the replacement fail, and a reader that meets it in progress may fail to
// open the file; neither may happen.
TEST_F(AgentInfoTest, ConcurrentWritesAndReadsInOtherProcessesNeverFailOrMissTheRecord) {
  auto path = agent_info_path("quill");
  std::filesystem::create_directories(path.parent_path());
  // The record exists before either process starts, so a reader that finds none has met a gap in a
  // replacement, not a slow writer.
  ASSERT_TRUE(write_file_atomically(
      path, R"({"project_history":[{"name":"p","branch":"","first_seen":"f","last_seen":"l"}]})"));
  // Each thread fills its own optional, and both are read only after the joins, so no lock is
  // needed. run_process returns the finished run's output, so two threads are what lets the runs
  // overlap.
  std::optional<Result<platform::ProcessOutput, platform::ProcessFailure>> writer, reader;
  std::thread writing([&writer] {
    writer = platform::run_process(testing::library_host_request({"write-info", "quill", "300"}));
  });
  std::thread reading([&reader] {
    reader = platform::run_process(testing::library_host_request({"read-info", "quill", "300"}));
  });
  writing.join();
  reading.join();
  for (auto* run : {&writer, &reader}) {
    // Two layers are checked in turn: whether the thread stored a result at all, then whether the
    // process ran. Only after that is there an exit code to look at.
    ASSERT_TRUE(*run && **run) << (*run ? (**run).error().error.message() : "");
    EXPECT_EQ((**run)->exit_code, 0) << (**run)->out << (**run)->err;
  }
}

// Good elements stand before, between and after the bad ones, so a parser that stopped at the
// first bad one would lose "d" and "e". A missing branch spoils an entry while an empty one does
// not, and an unknown key is ignored. "T" is the stamp given to bare names.
TEST(ReadProjectHistory, SkipsEveryMalformedElementAlone) {
  const std::string elements = R"([
      "a",
      {"name":"no-branch","first_seen":"f","last_seen":"l"},
      7,
      {"name":"numeric-branch","branch":2,"first_seen":"f","last_seen":"l"},
      {"name":"null-seen","branch":"b","first_seen":null,"last_seen":"l"},
      null, true, [],
      {"name":"d","branch":"","first_seen":"f","last_seen":"l","other":{}},
      "e"])";
  EXPECT_EQ(read_project_history(elements, "T"),
            (std::vector<ProjectHistoryEntry>{
                {"a", "", "T", "T"}, {"d", "", "f", "l"}, {"e", "", "T", "T"}}));

  // The last text is an array cut short: its complete first element must not be returned either.
  for (std::string_view not_an_array : {"", "not json", "{}", R"("proj")", R"(["a")"}) {
    EXPECT_TRUE(read_project_history(not_an_array, "T").empty()) << not_an_array;
  }
}

TEST(AgentTimestamp, WholeSecondsInUtcWithTheFractionCutOff) {
  // Half a second before the epoch must round down to 23:59:59; cutting towards zero would give
  // 00:00:00 of the next day. The 2038 time is 2^31 seconds after the epoch, one more than a
  // signed 32-bit count holds.
  const struct {
    system_clock::time_point time;
    std::string expected;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {time_point_cast<system_clock::duration>(kLegacyTime), std::string(kLegacyStamp)},
      {system_clock::time_point{} - 500ms, "1969-12-31T23:59:59Z"},
      {sys_days{year{2038} / January / 19} + 3h + 14min + 8s, "2038-01-19T03:14:08Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::timestamp_of(c.time), c.expected);
}

TEST(EncodeAgentInfo, CompactInKeyOrderWithMinimalEscaping) {
  AgentInfo info;
  info.agent_id = "quill";
  info.last_started = "2024-02-29T12:34:56Z";
  info.last_machine_name = "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f \xC3\xA9\xF0\x9F\x98\x80";
  // The byte 0xFF cannot occur in UTF-8; the encoder puts U+FFFD, the bytes EF BF BD, in its
  // place, so the output stays valid.
  info.last_project_name = "pr\xFFoj";
  info.machine_history = {{"m", "f", "l"}};
  info.project_history = {{"p1", "", "f1", "l1"}, {"p2", "main", "f2", "l2"}};
  EXPECT_EQ(encode_agent_info(info),
            R"({"agent_id":"quill","last_started":"2024-02-29T12:34:56Z",)"
            R"("last_machine_name":"q\"b\\s/\b\t\n\f\r\u0001\u001f)"
            "\x7f \xC3\xA9\xF0\x9F\x98\x80"
            R"(","last_project_name":"pr)"
            "\xEF\xBF\xBD"
            R"(oj","machine_history":[{"name":"m","first_seen":"f","last_seen":"l"}],)"
            R"("project_history":[{"name":"p1","branch":"","first_seen":"f1","last_seen":"l1"},)"
            R"({"name":"p2","branch":"main","first_seen":"f2","last_seen":"l2"}]})");
}

// Sorted because a directory is listed in no specified order. Subdirectories appear by name but
// are not entered.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomically, WritesThenReplacesWithoutLeavingTheTemporaryFile) {
  TempDir dir;
  const auto target = dir / "info.json";
  ASSERT_TRUE(write_file_atomically(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(write_file_atomically(target, "second"));
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"info.json"});
}

TEST(WriteFileAtomically, ReturnsTheErrorOfTheStepThatFailed) {
  TempDir dir;
  // The parent directory is not created by the call, so its absence comes back as the error.
  auto missing = write_file_atomically(dir / "absent" / "info.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  const auto occupied = dir / "info.json";
  // The child keeps the directory at the target from being empty, so no file can replace it and
  // the failure comes at the last step. Systems differ in which of the two errors they report.
  std::filesystem::create_directories(occupied / "child");
  auto rename = write_file_atomically(occupied, "bytes");
  ASSERT_FALSE(rename);
  EXPECT_TRUE(rename.error() == std::errc::is_a_directory ||
              rename.error() == std::errc::directory_not_empty)
      << rename.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(occupied / "child"));
  // The temporary name is fresh each time, so one left behind would never be reused.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"info.json"});
}

// The record lives in the agent's worktree, whose names the remote decides: a link it planted
// at the record's name, or at the name the first form of this call used for its temporary file,
// must not lead the write outside.
TEST(WriteFileAtomically, NeverWritesThroughALinkAtTheTargetOrBesideIt) {
#ifdef _WIN32
  GTEST_SKIP() << "needs symbolic links, which Wine only pretends to create";
#else
  struct Planted {
    const char* what;
    const char* link_name;
  };
  for (const Planted planted : {Planted{"at the old temporary name", "info.json.tmp"},
                                Planted{"at the target", "info.json"}}) {
    SCOPED_TRACE(planted.what);
    TempDir dir;
    const auto outside = dir / "outside";
    std::filesystem::create_directories(outside);
    write_file(outside / "victim", "victim's bytes");
    const auto worktree = dir / "worktree";
    std::filesystem::create_directories(worktree);
    // The link leads to an existing file, so a write that followed it would change the victim's
    // bytes.
    std::filesystem::create_symlink(outside / "victim", worktree / planted.link_name);
    ASSERT_TRUE(write_file_atomically(worktree / "info.json", "record"));
    EXPECT_EQ(read_file(outside / "victim"), "victim's bytes");
    EXPECT_EQ(entries(outside), std::vector<std::string>{"victim"});
    // With the link at the target, the link itself must be replaced by a regular file; reading the
    // right content back would not show that, as a followed link reads the same.
    EXPECT_FALSE(std::filesystem::is_symlink(worktree / "info.json"));
    EXPECT_EQ(read_file(worktree / "info.json"), "record");
  }
#endif
}

}  // namespace
}  // namespace orv
