// Environment variables as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "orv/result.hpp"

namespace orv::platform {

enum class EnvError {
  kNotPresent,  // the variable is not set
  kNotUnicode,  // the variable is set but its value is not valid UTF-8 (UTF-16 on Windows)
};

// Human-readable reason, used in messages that say why a variable is unusable.
const char* describe(EnvError error) noexcept;

// Not empty, and holding neither '=' nor NUL: a name that can be set or looked up.
bool is_valid_env_name(std::string_view name) noexcept;

// The variable's value as UTF-8 text. An empty value is a value.
Result<std::string, EnvError> get_env(std::string_view name);

// Both return an empty error_code on success. A name that is empty or contains '=' (or a
// value/name containing NUL) is refused with std::errc::invalid_argument.
std::error_code set_env(std::string_view name, std::string_view value);
std::error_code remove_env(std::string_view name);

// The machine's host name as the system gives it (what the `hostname` program prints); nothing
// when the system gives none or it is not valid UTF-8.
std::optional<std::string> host_name();

}  // namespace orv::platform
