// Helpers shared by the Windows half of the platform layer (process_windows.cpp, env_windows.cpp,
// fs_windows.cpp). Only those files include this header, and only they include <windows.h>.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace orv::platform::win {

// Owns a kernel handle. Both null and INVALID_HANDLE_VALUE mean "none", since the Win32 calls
// disagree on which one they return for failure.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

inline std::error_code os_error(DWORD error) {
  return {static_cast<int>(error), std::system_category()};
}

inline std::error_code last_error() {
  return os_error(::GetLastError());
}

enum class Conversion {
  kStrict,  // invalid input (bad UTF-8, unpaired surrogates) gives nothing
  kLossy,   // invalid input is replaced by U+FFFD
};

// UTF-8 <-> UTF-16, always through the UTF-8 converters, never through the ANSI code page (whose
// contents depend on the user's locale). Nothing also for texts longer than INT_MAX units, which
// the converters cannot take and which no Windows name, path or command line comes near.
std::optional<std::wstring> utf8_to_wide(std::string_view text, Conversion mode);
std::optional<std::string> wide_to_utf8(std::wstring_view text, Conversion mode);

// The form of `path` to hand to a Win32 or C-runtime call. A path long enough to meet the old
// MAX_PATH limit (260 characters, 248 for a directory that is created) takes the extended-length
// form ("\\?\C:\...", "\\?\UNC\server\share\..."), made absolute and normalised first
// since that form is taken literally; the system then has no length limit of its own even
// without the application manifest and the machine's LongPathsEnabled setting. Shorter paths,
// and paths already in that form, are returned as they are. The result is only ever passed to
// the system: it never reaches a message, git or a stored file.
std::wstring system_path(const std::filesystem::path& path);

// A FILETIME (100 ns intervals since 1601) as system_clock's time. Its nanoseconds cover only
// about 1678 to 2262, and a file may carry any FILETIME: a zeroed one (1601) from a tool or a
// file system that never set it, a far future one from a bad clock. Times are clamped to half
// that range (about 1824 to 2116), so that the age of a file, now minus its time, is always
// representable: a zeroed time is very old, never a wrapped-around future one.
std::chrono::system_clock::time_point to_time_point(const FILETIME& time);

// The value of a variable of this process's environment, exactly as stored. Nothing when it is
// not set.
std::optional<std::wstring> environment_variable(const wchar_t* name);

}  // namespace orv::platform::win
