#include <cerrno>
#include <cstdlib>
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

}  // namespace orv::platform
