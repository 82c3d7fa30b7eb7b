#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/limits.hpp"
#include "orv/settings.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace orv::testing {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("orv-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      // Canonical, so that paths compare equal to what git reports.
      path_ = std::filesystem::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

IsolatedHome::IsolatedHome() {
  auto config = dir_ / "gitconfig";
  write_file(config,
             "[user]\n\tname = Test\n\temail = test@example.invalid\n"
             "[init]\n\tdefaultBranch = main\n");
  home_.emplace("ORV_HOME", (dir_ / "home").string());
  global_config_.emplace("GIT_CONFIG_GLOBAL", config.string());
  no_system_.emplace("GIT_CONFIG_NOSYSTEM", "1");
  git({"init", "-q", project().string()});
  git({"-C", project().string(), "commit", "-q", "--allow-empty", "-m", "project start"});
  cwd_.emplace(project());
}

ScopedCurrentDir::ScopedCurrentDir(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

FakeProgram::FakeProgram(std::string_view name, std::string_view body) {
  auto script = dir_ / name;
  write_file(script, "#!/bin/sh\n" + std::string(body));
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  real_git_.emplace("REAL_GIT", real_git());
  path_.emplace("PATH", dir_.path().string() + (old_path ? ":" + std::string(old_path) : ""));
}

CommandResult run_command(const std::vector<std::string>& argv, std::optional<std::string> input) {
  platform::ProcessSpec request;
  request.program = argv.at(0);
  request.args.assign(argv.begin() + 1, argv.end());
  request.input = std::move(input);
  auto run = platform::run_process(request);
  CommandResult result;
  if (!run) {
    ADD_FAILURE() << "cannot run " << argv.at(0) << ": " << run.error().error.message();
    return result;
  }
  result.exit_code = run->exit_code;
  result.out = std::move(run->out);
  result.err = std::move(run->err);
  return result;
}

std::string git(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_command(argv);
  std::string joined;
  for (const auto& a : args)
    joined += " " + a;
  EXPECT_EQ(result.exit_code, 0) << "git" << joined << " failed: " << result.err;
  while (!result.out.empty() && (result.out.back() == '\n' || result.out.back() == '\r')) {
    result.out.pop_back();
  }
  return result.out;
}

bool save_enabled_sync(const std::string& url) {
  SyncSettings record;
  record.state = SyncState::Enabled;
  record.remote_url = url;
  return static_cast<bool>(save_sync_settings(record));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

const std::string& real_git() {
  static const std::string path = [] {
    const char* env_path = std::getenv("PATH");
    std::stringstream dirs(env_path ? env_path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / "git";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::string("/usr/bin/git");
  }();
  return path;
}

bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return ::kill(pid, 0) == 0;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

bool process_gone_soon(int pid) {
  for (int i = 0; i < 300; ++i) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string git_command_sh() {
  return "cmd=''; skip=''\n"
         "for arg in \"$@\"; do\n"
         "  if [ -n \"$skip\" ]; then skip=''; continue; fi\n"
         "  case \"$arg\" in -C|-c) skip=1 ;; *) cmd=$arg; break ;; esac\n"
         "done\n";
}

void push_from_another_clone(const std::filesystem::path& remote, const std::string& branch,
                             const std::filesystem::path& clone, const std::string& name,
                             const std::optional<std::string>& content,
                             const std::string& message) {
  const std::string c = clone.string();
  if (!std::filesystem::exists(clone)) {
    git({"clone", "-q", "-b", branch, remote.string(), c});
  } else {
    git({"-C", c, "pull", "-q", "--rebase", "origin", branch});
  }
  if (content) {
    write_file(clone / name, *content);
    git({"-C", c, "add", "--", name});
  } else {
    git({"-C", c, "rm", "-q", "--", name});
  }
  git({"-C", c, "commit", "-q", "-m", message});
  git({"-C", c, "push", "-q", "origin", branch});
}

ShortLockWaits::ShortLockWaits(std::chrono::nanoseconds cap) {
  limits::lock_wait_cap() = cap.count();
}

ShortLockWaits::~ShortLockWaits() {
  limits::lock_wait_cap() = std::chrono::nanoseconds::max().count();
}

}  // namespace orv::testing
