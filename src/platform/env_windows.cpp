// Environment variables through the Win32 calls, which hold UTF-16 text.
//
// The C runtime keeps its own copy of the environment (getenv, _wgetenv) that
// SetEnvironmentVariableW does not update. The library reads and writes only the process's real
// environment, the one children inherit, so these functions and run_process always agree.
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/windows_support.hpp"

namespace orv::platform {

Result<std::string, EnvError> get_env(std::string_view name) {
  if (!is_valid_env_name(name)) return unexpected(EnvError::kNotPresent);
  // A name that is not text cannot have been set.
  auto wide_name = win::utf8_to_wide(name, win::Conversion::kStrict);
  if (!wide_name) return unexpected(EnvError::kNotPresent);

  auto value = win::environment_variable(wide_name->c_str());
  if (!value) return unexpected(EnvError::kNotPresent);
  auto text = win::wide_to_utf8(*value, win::Conversion::kStrict);
  if (!text) return unexpected(EnvError::kNotUnicode);
  return std::move(*text);
}

std::error_code set_env(std::string_view name, std::string_view value) {
  if (!is_valid_env_name(name) || value.find('\0') != std::string_view::npos) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  // The environment holds UTF-16: bytes that are not UTF-8 have no faithful form there.
  auto wide_name = win::utf8_to_wide(name, win::Conversion::kStrict);
  auto wide_value = win::utf8_to_wide(value, win::Conversion::kStrict);
  if (!wide_name || !wide_value) return std::make_error_code(std::errc::invalid_argument);
  if (!::SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str())) {
    return win::last_error();
  }
  return {};
}

std::error_code remove_env(std::string_view name) {
  if (!is_valid_env_name(name)) return std::make_error_code(std::errc::invalid_argument);
  // Removing a variable that is not set succeeds, as unsetenv does; one whose name is not text
  // cannot be set.
  auto wide_name = win::utf8_to_wide(name, win::Conversion::kStrict);
  if (!wide_name) return {};
  if (!::SetEnvironmentVariableW(wide_name->c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return win::last_error();
  }
  return {};
}

std::optional<std::string> host_name() {
  // The DNS host name is what hostname.exe prints (it asks Winsock's gethostname, which gives
  // this name), rather than the upper-case NetBIOS name in COMPUTERNAME.
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::vector<wchar_t> buffer(size);
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer.data(), &size)) return std::nullopt;
  return win::wide_to_utf8(std::wstring_view(buffer.data(), size), win::Conversion::kStrict);
}

}  // namespace orv::platform
