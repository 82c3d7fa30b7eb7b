// The parts of the environment API that are the same on every platform.
#include "platform/env.hpp"

namespace orv::platform {

const char* describe(EnvError error) noexcept {
  switch (error) {
    case EnvError::kNotPresent:
      return "environment variable not found";
    case EnvError::kNotUnicode:
      return "environment variable was not valid unicode";
  }
  return "environment variable unusable";
}

bool is_valid_env_name(std::string_view name) noexcept {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace orv::platform
