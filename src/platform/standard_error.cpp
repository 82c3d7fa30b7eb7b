// The formatting both platforms share; the write itself is in standard_error_posix.cpp and
// standard_error_windows.cpp.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/standard_error.hpp"

namespace orv::platform {

void print_standard_error(const char* format, ...) noexcept {
  // Formatted whole before the write, so that the line still goes out in one write.
  char line[1024];
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  va_copy(again, arguments);
  const int size = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (size < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(size) < sizeof line) {
    va_end(again);
    write_standard_error({line, static_cast<std::size_t>(size)});
    return;
  }
  try {
    std::string longer(static_cast<std::size_t>(size) + 1, '\0');
    std::vsnprintf(longer.data(), longer.size(), format, again);
    longer.pop_back();
    write_standard_error(longer);
  } catch (...) {
    // Out of memory for a warning: the warning is what is given up.
  }
  va_end(again);
}

}  // namespace orv::platform
