// Writing to standard output and error on Windows, which has no SIGPIPE: a write to a pipe whose
// reader is gone fails, and the line is lost. A console takes UTF-16 text: UTF-8 bytes written
// to it would be read in its code page (the OEM one, by default) and show as mojibake.
#include <algorithm>
#include <string>

#include "platform/standard_error.hpp"
#include "platform/windows_support.hpp"

namespace orv::platform {
namespace {

HANDLE handle_of(int stream) {
  HANDLE handle = ::GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

bool console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && ::GetConsoleMode(handle, &mode) != FALSE;
}

}  // namespace

bool is_console(int stream) noexcept {
  return console(handle_of(stream));
}

void write_console(int stream, std::string_view text) noexcept {
  HANDLE handle = handle_of(stream);
  if (handle == nullptr || text.empty()) return;
  try {
    if (console(handle)) {
      const std::wstring wide =
          win::utf8_to_wide(text, win::Conversion::kLossy).value_or(std::wstring());
      for (std::size_t at = 0; at < wide.size();) {
        // In pieces a console surely takes, never splitting a surrogate pair.
        std::size_t piece = std::min<std::size_t>(wide.size() - at, 8192);
        if (piece < wide.size() - at && IS_HIGH_SURROGATE(wide[at + piece - 1])) --piece;
        DWORD written = 0;
        if (!::WriteConsoleW(handle, wide.data() + at, static_cast<DWORD>(piece), &written,
                             nullptr) ||
            written == 0) {
          return;
        }
        at += written;
      }
      return;
    }
  } catch (...) {
    return;  // out of memory for a line of output: the line is what is given up
  }
  for (std::size_t at = 0; at < text.size();) {
    DWORD written = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size() - at, 1 << 20));
    if (!::WriteFile(handle, text.data() + at, piece, &written, nullptr) || written == 0) return;
    at += written;
  }
}

void write_standard_error(std::string_view text) noexcept {
  write_console(2, text);
}

}  // namespace orv::platform
