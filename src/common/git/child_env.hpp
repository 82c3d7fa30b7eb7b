// The environment every git child of the library gets on top of the inherited one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv/git.hpp"

namespace orv::detail {

// LC_ALL=C keeps git's messages in English, which the library searches for ("already exists",
// "Repository not found", ...); a translated git would never match. GIT_TERMINAL_PROMPT=0 makes
// git fail at once instead of waiting for credentials that nobody will type.
inline std::vector<std::pair<std::string, std::string>> git_child_environment() {
  return {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}};
}

// run_git with further variables on top of git_child_environment().
Result<std::string, GitRunError> run_git_with_env(
    const std::vector<std::string>& args, std::optional<std::string_view> input,
    std::chrono::nanoseconds limit, std::vector<std::pair<std::string, std::string>> extra_env);

}  // namespace orv::detail
