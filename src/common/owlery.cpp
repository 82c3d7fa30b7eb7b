#include <filesystem>
#include <string>
#include <system_error>

#include "common/home_resolution.hpp"
#include "orv/home.hpp"
#include "platform/access.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace orv {
namespace detail {
namespace {

// A variable that is set, valid text and not empty.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return std::move(*value);
}

}  // namespace

Result<HomeChoice, std::string> choose_home(const EnvLookup& env, HomePlatform platform) {
  if (auto home = non_empty(env, "ORV_HOME")) {
    return HomeChoice{platform::path_from_utf8(*home), "Failed to create ORV_HOME directory"};
  }
  const std::string generic_failure = "Failed to create orv home directory";
  if (platform == HomePlatform::kWindows) {
    if (auto local = non_empty(env, "LOCALAPPDATA")) {
      return HomeChoice{platform::path_from_utf8(*local) / "orv", generic_failure};
    }
    // An empty USERPROFILE is accepted and gives the relative path AppData\Local\orv.
    auto profile = env("USERPROFILE");
    if (!profile) {
      return unexpected(std::string("LOCALAPPDATA or USERPROFILE must be set on Windows: ") +
                        platform::describe(profile.error()));
    }
    return HomeChoice{platform::path_from_utf8(*profile) / "AppData" / "Local" / "orv",
                      generic_failure};
  }
  // XDG: a relative XDG_DATA_HOME is invalid and must be ignored. Absolute by POSIX's rule
  // whatever the host, so that this branch gives the same answer when tested on Windows (where
  // "/x" has no drive and is not absolute).
  if (auto data = non_empty(env, "XDG_DATA_HOME"); data && data->front() == '/') {
    return HomeChoice{platform::path_from_utf8(*data) / "orv", generic_failure};
  }
  auto home = env("HOME");
  if (!home || home->empty()) {
    std::string reason = home ? "environment variable is empty" : platform::describe(home.error());
    return unexpected("ORV_HOME, XDG_DATA_HOME or HOME must be set: " + reason);
  }
  return HomeChoice{platform::path_from_utf8(*home) / ".local" / "share" / "orv", generic_failure};
}

}  // namespace detail

namespace {

// Creates `path` with its parents unless something already exists there.
void ensure_directory(const std::filesystem::path& path, const std::string& failure) {
  if (platform::exists(path)) return;
  // Through the platform, which also makes a path deeper than Windows' 260 characters.
  if (const std::error_code ec = platform::create_directories(path)) {
    throw FatalError(failure + ": " + ec.message());
  }
}

}  // namespace

std::filesystem::path home_dir() {
  platform::keep_standard_descriptors_open();
  auto choice = detail::choose_home(platform::get_env, detail::kThisPlatform);
  if (!choice) throw FatalError(choice.error());
  std::filesystem::path home = choice->path;
  if (!home.has_filename()) home = home.parent_path();  // "/x/home/" names "/x/home"
  if (!platform::exists(home)) {
    if (home.has_parent_path()) ensure_directory(home.parent_path(), choice->create_failure);
    // The home holds the remote's URL (settings.json, the seed's configuration), which may carry
    // a password, and every agent's memory: a home the library makes is its owner's alone.
    // Made before anything is put into it (mode 0700, or an access control list for the owner
    // alone); one that exists keeps its own.
    (void)platform::create_private_directory(home);
    ensure_directory(home, choice->create_failure);
  }
  return std::move(choice->path);
}

std::filesystem::path owlery_dir() {
  auto path = home_dir() / "owlery";
  ensure_directory(path, "Failed to create owlery directory");
  return path;
}

std::filesystem::path tracked_dir() {
  auto path = home_dir() / "psyches" / "tracked";
  ensure_directory(path, "Failed to create psyche directory");
  return path;
}

std::filesystem::path agent_worktree_dir(std::string_view id) {
  return tracked_dir() / "agents" / platform::path_from_utf8(id);
}

std::filesystem::path project_worktree_dir(std::string_view name) {
  return tracked_dir() / "projects" / platform::path_from_utf8(name);
}

std::filesystem::path agent_info_path(std::string_view id) {
  return owlery_dir() / platform::path_from_utf8(id) / "info.json";
}

std::string git_path_string(const std::filesystem::path& path) {
  std::string text = platform::path_to_utf8_lossy(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.rfind("//?/", 0) == 0) text.erase(0, 4);
  return text;
}

}  // namespace orv
