// The platform's file calls where Windows differs most: files held open by other processes,
// the read-only attribute, paths past 260 characters and file times outside system_clock's range.
#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/windows_support.hpp"
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "orv/home.hpp"
#include "platform/access.hpp"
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

TEST(FileReplacement, ReplacesAFileThatAnotherProgramHoldsOpenWithDeleteSharing) {
  // Windows 10 replaces such a file only with POSIX rename semantics; MoveFileExW fails with
  // "access denied".
  if (testing::running_under_wine()) {
    GTEST_SKIP() << "Wine 8 has no POSIX rename semantics (FileRenameInfoEx), and its "
                    "MoveFileExW refuses a target held open: only Windows 10 can replace it";
  }
  testing::TempDir dir;
  const fs::path file = dir / "settings.json";
  write_file(file, "old");
  Held editor(file, Held::Sharing::kWithDelete);
  ASSERT_TRUE(detail::replace_file(file, "new")) << "while held";
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(FileReplacement, AReadOnlyFileLeavesNoTemporaryCopyBehind) {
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
    deep /= platform::path_from_utf8(
        "d\xC3\xAB"
        "eper-than-the-old-limit");
  ASSERT_FALSE(platform::create_directories(deep));
  EXPECT_FALSE(platform::create_directories(deep)) << "a second time: there already";
  const fs::path file = deep / "note.md";
  ASSERT_FALSE(platform::replace_file_durably(file, "deep"));
  const auto meta = platform::metadata(file);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->size, 4u);
  EXPECT_EQ(platform::read_file(file).value_or(""), "deep");
  ASSERT_TRUE(detail::replace_file(file, "deeper"));
  EXPECT_EQ(platform::read_file(file).value_or(""), "deeper");
}

// Salvage and migration list, move and remove entries of a home that may lie this deep.
TEST(DirectoryEntries, ListsAndRemovesTheEntriesOfADirectoryPast260Characters) {
  testing::TempDir dir;
  fs::path deep = dir.path();
  while (testing::path_text(deep).size() < 300)
    deep /= "deeper-than-the-old-limit";
  ASSERT_FALSE(platform::create_directories(deep / "sub"));
  const fs::path accented = deep / platform::path_from_utf8("caf\xC3\xA9.md");
  ASSERT_FALSE(platform::replace_file_durably(deep / "a.md", "a"));
  ASSERT_FALSE(platform::replace_file_durably(accented, "b"));
  ASSERT_FALSE(platform::replace_file_durably(deep / "sub" / "inside", "c"));
  const auto listed = [&deep] {
    std::vector<std::string> names;
    for (const auto& name : platform::directory_entries(deep).value_or(std::vector<fs::path>{}))
      names.push_back(testing::path_text(name));
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{"a.md", "caf\xC3\xA9.md", "sub"}));
  EXPECT_EQ(platform::directory_entries(deep / "a.md").error(), std::errc::not_a_directory);
  EXPECT_EQ(platform::directory_entries(deep / "none").error(),
            std::errc::no_such_file_or_directory);

  EXPECT_TRUE(platform::remove_entry(deep / "sub")) << "a directory that is not empty stays";
  EXPECT_TRUE(platform::exists(deep / "sub" / "inside"));
  EXPECT_FALSE(platform::remove_entry(deep / "sub" / "inside"));
  EXPECT_FALSE(platform::remove_entry(deep / "sub"));
  EXPECT_FALSE(platform::remove_entry(deep / "a.md"));
  EXPECT_TRUE(platform::remove_entry(deep / "none"));
  EXPECT_EQ(listed(), std::vector<std::string>{"caf\xC3\xA9.md"});
}

// Lets everyone read `path`, as a directory shared on purpose would.
void share_with_everyone(const fs::path& path) {
#ifdef _WIN32
  PSECURITY_DESCRIPTOR security = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;OICI;FR;;;WD)", SDDL_REVISION_1, &security, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL list = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(security, &present, &list, &defaulted));
  std::wstring name = path.native();
  EXPECT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, list, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(security);
#else
  fs::permissions(path, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
#endif
}

TEST(PrivateDirectory, AHomeTheLibraryMakesIsReadableByNoOneElseAndNeitherIsWhatIsInside) {
  testing::TempDir dir;
  const fs::path made = dir / "made";
  const auto first = platform::create_private_directory(made);
  ASSERT_TRUE(first && *first);
  const auto again = platform::create_private_directory(made);
  EXPECT_TRUE(again && !*again) << "there already";
  write_file(made / "settings.json", "{}");
  fs::create_directory(made / "sub");
  EXPECT_FALSE(platform::readable_by_others(made));
#ifdef _WIN32
  // What is made inside inherits the list (on POSIX the directory's mode alone keeps it away).
  // Wine 8 gives new files no inherited entries, so only Windows shows this.
  if (!testing::running_under_wine()) {
    for (const fs::path& path : {made / "settings.json", made / "sub"})
      EXPECT_FALSE(platform::readable_by_others(path)) << path;
  }
#endif

  // The home the library makes for itself.
  const fs::path home = dir.path() / platform::path_from_utf8("h\xC3\xB6me");
  {
    testing::ScopedEnv env("ORV_HOME", testing::path_text(home));
    EXPECT_EQ(home_dir(), home);
  }
  EXPECT_FALSE(platform::readable_by_others(home));

  // What is shared is seen to be.
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  write_file(shared / "settings.json", "{}");
  share_with_everyone(shared / "settings.json");
  EXPECT_TRUE(platform::readable_by_others(shared / "settings.json"));
  EXPECT_FALSE(platform::readable_by_others(dir / "nothing")) << "nothing there";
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

TEST(FileTime, TimesOutsideTheClocksRangeAreClampedAndKeepTheirOrder) {
  // Not through a file: Wine keeps file times in 32-bit Unix seconds on this machine's file
  // systems, and a zeroed FILETIME cannot be set (zero there means "leave it").
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto at = [](std::uint64_t ticks) {
    return platform::win::to_time_point(
        FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)});
  };
  EXPECT_EQ(at(116'444'736'000'000'000), system_clock::time_point()) << "1970";
  EXPECT_EQ(at(116'444'736'000'000'000 + 10'000'000), system_clock::time_point(seconds(1)));
  EXPECT_EQ(at(116'444'736'000'000'000 - 15), system_clock::time_point(-nanoseconds(1500)));
  const struct {
    std::uint64_t ticks;
    bool in_the_past;
  } outside[] = {
      {0, true},                         // zeroed: 1601
      {50'000'000'000'000'000, true},    // 1759
      {0x7FFF'FFFF'FFFF'FFFF, false},    // year 30828
      {0xFFFF'FFFF'FFFF'FFFF, false},    // not even a valid FILETIME
      {190'000'000'000'000'000, false},  // 2203
  };
  for (const auto& c : outside) {
    const auto time = at(c.ticks);
    if (c.in_the_past) {
      EXPECT_LT(time, now) << c.ticks;
      // Its age is representable, and more than a century and a half.
      EXPECT_GT(duration_cast<hours>(now - time), hours(24 * 365 * 150)) << c.ticks;
    } else {
      EXPECT_GT(time, now + hours(24 * 365 * 80)) << c.ticks;
    }
  }
  EXPECT_LT(at(0), at(50'000'000'000'000'000) + hours(1)) << "clamped, never reordered";
}
#endif

}  // namespace
}  // namespace orv
