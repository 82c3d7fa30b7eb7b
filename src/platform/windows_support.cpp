#include "platform/windows_support.hpp"

#include <climits>
#include <cstdint>
#include <ratio>

namespace orv::platform::win {

std::optional<std::wstring> utf8_to_wide(std::string_view text, Conversion mode) {
  // The converters take a length of 0 for an error.
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const DWORD flags = mode == Conversion::kStrict ? MB_ERR_INVALID_CHARS : 0;
  const int length = static_cast<int>(text.size());
  int needed = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), length, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, flags, text.data(), length, wide.data(), needed) != needed) {
    return std::nullopt;
  }
  return wide;
}

std::optional<std::string> wide_to_utf8(std::wstring_view text, Conversion mode) {
  if (text.empty()) return std::string();
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  // Without WC_ERR_INVALID_CHARS an unpaired surrogate becomes U+FFFD.
  const DWORD flags = mode == Conversion::kStrict ? WC_ERR_INVALID_CHARS : 0;
  const int length = static_cast<int>(text.size());
  int needed =
      ::WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::nullopt;
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  if (::WideCharToMultiByte(CP_UTF8, flags, text.data(), length, narrow.data(), needed, nullptr,
                            nullptr) != needed) {
    return std::nullopt;
  }
  return narrow;
}

namespace {

// FILETIME counts 100 ns intervals since 1601-01-01 UTC; system_clock counts from 1970-01-01 UTC.
using FileTimeTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
constexpr std::uint64_t kUnixEpochInFileTime = 116'444'736'000'000'000;

}  // namespace

std::chrono::system_clock::time_point to_time_point(const FILETIME& time) {
  using Clock = std::chrono::system_clock;
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  constexpr auto kLatest = std::chrono::floor<FileTimeTicks>(Clock::duration::max() / 2);
  constexpr auto kEarliest = std::chrono::ceil<FileTimeTicks>(Clock::duration::min() / 2);
  FileTimeTicks since_epoch;
  if (ticks >= kUnixEpochInFileTime) {
    const std::uint64_t after = ticks - kUnixEpochInFileTime;
    since_epoch = after > static_cast<std::uint64_t>(kLatest.count())
                      ? kLatest
                      : FileTimeTicks(static_cast<std::int64_t>(after));
  } else {
    const std::uint64_t before = kUnixEpochInFileTime - ticks;
    since_epoch = before > static_cast<std::uint64_t>(-kEarliest.count())
                      ? kEarliest
                      : -FileTimeTicks(static_cast<std::int64_t>(before));
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_epoch));
}

std::wstring system_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  // CreateDirectoryW keeps room for an 8.3 file name below the new directory.
  constexpr std::size_t kShortEnough = 248;
  if (text.size() < kShortEnough || text.starts_with(L"\\\\?\\")) return text;
  std::wstring full(text.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(),
                                       nullptr);
    if (n == 0) return text;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  // "\\.\" device paths and anything else that is neither a drive nor a share stay as given.
  if (full.starts_with(L"\\\\") && !full.starts_with(L"\\\\.\\") &&
      !full.starts_with(L"\\\\?\\")) {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return text;
}

std::optional<std::wstring> environment_variable(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    // An empty value also gives 0, and leaves the last error alone.
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
      return std::wstring();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    // Too small: n is the size needed, its NUL included. Another thread may lengthen the value
    // before the next call, hence the loop.
    value.resize(n);
  }
}

}  // namespace orv::platform::win
