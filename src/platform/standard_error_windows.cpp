// Writing to standard error on Windows, which has no SIGPIPE: a write to a pipe whose reader is
// gone fails, and the line is lost.
#include <cstdio>

#include "platform/standard_error.hpp"

namespace orv::platform {

void write_standard_error(std::string_view text) noexcept {
  // Unbuffered: one call, one write.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace orv::platform
