// The platform's file calls where Windows differs most: files held open by other processes,
// the read-only attribute, paths past 260 characters and file times outside system_clock's range.
#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/windows_support.hpp"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(testing::path_text(entry.path().filename()));
  return names;
}

// A handle on a file as another program holds it: an editor or `Get-Content -Wait` shares
// reading, writing and deleting; a reader through the C runtime or a virus scanner shares no
// deleting.
class Held {
 public:
  enum class Sharing { kWithDelete, kWithoutDelete };
  Held(const fs::path& path, Sharing sharing) {
#ifdef _WIN32
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (sharing == Sharing::kWithDelete) share |= FILE_SHARE_DELETE;
    handle_ = platform::win::Handle(::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(handle_.valid()) << path;
#else
    (void)sharing;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << path;
#endif
  }
  ~Held() {
#ifndef _WIN32
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
#ifdef _WIN32
  platform::win::Handle handle_;
#else
  int fd_ = -1;
#endif
};

TEST(ReplaceFile, ReplacesAFileThatAnotherProgramHoldsOpenWithDeleteSharing) {
  // Windows 10 replaces such a file only with POSIX rename semantics; MoveFileExW fails with
  // "access denied" (Wine lets either through, so there this guards the fallback only).
  testing::TempDir dir;
  const fs::path file = dir / "settings.json";
  write_file(file, "old");
  Held editor(file, Held::Sharing::kWithDelete);
  ASSERT_TRUE(detail::replace_file(file, "new")) << "while held";
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(ReplaceFile, AReadOnlyFileLeavesNoTemporaryCopyBehind) {
  testing::TempDir dir;
  const fs::path file = dir / "settings.json";
  write_file(file, "old");
  fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  {
#ifdef _WIN32
    // Held without delete sharing, the file cannot be replaced: the save fails, and the copy
    // written beside it must go. A copy that took the read-only attribute could not be removed.
    Held scanner(file, Held::Sharing::kWithoutDelete);
    EXPECT_FALSE(detail::replace_file(file, "new"));
    EXPECT_EQ(read_file(file), "old");
#else
    EXPECT_TRUE(detail::replace_file(file, "new"));
    EXPECT_EQ(read_file(file), "new");
#endif
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  }
#ifdef _WIN32
  // Saved once the file is let go; the new file is no read-only one either.
  ASSERT_TRUE(detail::replace_file(file, "new"));
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  fs::remove(file);
  EXPECT_FALSE(fs::exists(file));
#endif
}

TEST(CreateDirectories, MakesAPathPast260CharactersAndItsFilesWork) {
  testing::TempDir dir;
  fs::path deep = dir.path();
  while (testing::path_text(deep).size() < 300)
    deep /= platform::path_from_utf8("d\xC3\xAB" "eper-than-the-old-limit");
  ASSERT_FALSE(platform::create_directories(deep));
  EXPECT_FALSE(platform::create_directories(deep)) << "a second time: there already";
  const fs::path file = deep / "note.md";
  ASSERT_FALSE(platform::write_whole_file(file, "deep"));
  const auto meta = platform::metadata(file);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->size, 4u);
  EXPECT_EQ(platform::read_file(file).value_or(""), "deep");
  ASSERT_TRUE(detail::replace_file(file, "deeper"));
  EXPECT_EQ(platform::read_file(file).value_or(""), "deeper");
}

#ifdef _WIN32
TEST(SystemPath, OnlyLongPathsTakeTheExtendedForm) {
  const std::wstring shortish = L"C:\\Users\\Zo\u00eb\\orv";
  EXPECT_EQ(platform::win::system_path(shortish), shortish);
  const std::wstring component(60, L'x');
  std::wstring deep = L"C:/Users";
  for (int i = 0; i < 5; ++i)
    deep += L"/" + component;
  // Normalised first, since the extended form is taken literally.
  std::wstring expected = L"\\\\?\\C:\\Users";
  for (int i = 0; i < 5; ++i)
    expected += L"\\" + component;
  EXPECT_EQ(platform::win::system_path(deep + L"/./skipped/.."), expected);
  EXPECT_EQ(platform::win::system_path(expected), expected) << "already extended";
  EXPECT_EQ(platform::win::system_path(L"\\\\server\\share" + deep.substr(2)),
            L"\\\\?\\UNC\\server\\share" + expected.substr(6));
}

// Sets the file's last write time to a raw FILETIME.
void set_write_time(const fs::path& path, std::uint64_t ticks) {
  platform::win::Handle file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.valid());
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &time));
}

TEST(Metadata, FileTimesOutsideTheClocksRangeKeepTheirOrder) {
  using namespace std::chrono;
  testing::TempDir dir;
  const fs::path file = dir / "index.lock";
  write_file(file, "");
  const auto now = system_clock::now();
  const struct {
    std::uint64_t ticks;
    bool in_the_past;
  } cases[] = {
      {0, true},                       // zeroed: 1601
      {50'000'000'000'000'000, true},  // 1759
      {0x7FFF'FFFF'0000'0000, false},  // year 30000 and more
      {160'000'000'000'000'000, false},  // 2108
  };
  for (const auto& c : cases) {
    set_write_time(file, c.ticks);
    const auto meta = platform::metadata(file);
    ASSERT_TRUE(meta) << c.ticks;
    if (c.in_the_past) {
      EXPECT_LT(meta->modified, now) << c.ticks;
      // Its age is representable, and more than a century and a half.
      EXPECT_GT(duration_cast<hours>(now - meta->modified), hours(24 * 365 * 150)) << c.ticks;
    } else {
      EXPECT_GT(meta->modified, now + hours(24 * 365 * 50)) << c.ticks;
    }
  }
}
#endif

}  // namespace
}  // namespace orv
