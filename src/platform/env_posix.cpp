#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/env.hpp"
#include "text/utf8.hpp"

namespace orv::platform {

Result<std::string, EnvError> get_env(std::string_view name) {
  if (!is_valid_env_name(name)) return unexpected(EnvError::kNotPresent);
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return unexpected(EnvError::kNotPresent);
  std::string text(value);
  if (!text::is_valid_utf8(text)) return unexpected(EnvError::kNotUnicode);
  return text;
}

std::error_code set_env(std::string_view name, std::string_view value) {
  if (!is_valid_env_name(name) || value.find('\0') != std::string_view::npos) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

std::error_code remove_env(std::string_view name) {
  if (!is_valid_env_name(name)) return std::make_error_code(std::errc::invalid_argument);
  if (::unsetenv(std::string(name).c_str()) != 0) return {errno, std::system_category()};
  return {};
}

std::optional<std::string> host_name() {
  // 255 bytes is the longest name POSIX allows (HOST_NAME_MAX on Linux is 64); a name that
  // fills the buffer may have been cut without its NUL, so one byte more tells.
  std::array<char, 257> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  std::string name(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
  if (name.empty() || name.size() >= buffer.size() - 1 || !text::is_valid_utf8(name)) {
    return std::nullopt;
  }
  return name;
}

}  // namespace orv::platform
