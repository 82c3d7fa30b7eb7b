// Where the home directory is, as a pure function of the environment, so that both platforms'
// orders can be tested on either.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "orv/result.hpp"
#include "platform/env.hpp"

namespace orv::detail {

enum class HomePlatform { kWindows, kPosix };

#ifdef _WIN32
inline constexpr HomePlatform kThisPlatform = HomePlatform::kWindows;
#else
inline constexpr HomePlatform kThisPlatform = HomePlatform::kPosix;
#endif

using EnvLookup = std::function<Result<std::string, platform::EnvError>(std::string_view)>;

struct HomeChoice {
  std::filesystem::path path;
  // The start of the fatal message when the directory cannot be created.
  std::string create_failure;
};

// The chosen home path, or the complete fatal message when no variable is usable.
Result<HomeChoice, std::string> choose_home(const EnvLookup& env, HomePlatform platform);

}  // namespace orv::detail
