// The library's own lines on standard error: progress notes and warnings.
#pragma once

#include <string_view>

#if defined(__GNUC__) && !defined(_WIN32)
#define ORV_PRINTF_FORMAT(format_at, arguments_at) \
  __attribute__((format(printf, format_at, arguments_at)))
#else
#define ORV_PRINTF_FORMAT(format_at, arguments_at)
#endif

namespace orv::platform {

// Writes `text` to standard error (descriptor 2) in one write, so that lines of several threads
// never mix; on Windows to a console as UTF-16 (write_console). Never raises SIGPIPE for the
// host (POSIX): where standard error is a pipe whose reader is gone, the line is lost and the
// call returns, whatever the host's disposition of SIGPIPE, which is left as it is (the signal
// is blocked in the calling thread for the write, and the one the write raised is taken back).
// Errors are ignored: there is nowhere to report them.
void write_standard_error(std::string_view text) noexcept;

// Whether standard output (1) or standard error (2) is a console window (Windows; false on
// POSIX, where a terminal takes UTF-8 bytes like any file).
bool is_console(int stream) noexcept;

// Writes UTF-8 `text` to standard output (1) or standard error (2): to a console as UTF-16
// (WriteConsoleW), so that it shows whatever the console's code page; otherwise (a pipe, a
// file, any stream on POSIX) as the UTF-8 bytes themselves. Errors are ignored.
void write_console(int stream, std::string_view text) noexcept;

// The same for a line formatted as printf does.
void print_standard_error(const char* format, ...) noexcept ORV_PRINTF_FORMAT(1, 2);

}  // namespace orv::platform
