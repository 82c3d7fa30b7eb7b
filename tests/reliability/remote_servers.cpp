#include "reliability/remote_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.hpp"

extern char** environ;

namespace orv::reliability {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 10s;
constexpr int kStartAttempts = 5;
constexpr auto kGroupGoneLimit = 3s;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Whether git's own program `name` (e.g. "git-daemon") is installed.
bool git_core_program(const std::string& name) {
  auto exec_path = testing::run_command({"git", "--exec-path"});
  while (!exec_path.out.empty() && exec_path.out.back() == '\n')
    exec_path.out.pop_back();
  return exec_path.exit_code == 0 && ::access((exec_path.out + "/" + name).c_str(), X_OK) == 0;
}

// Whether `name` is an executable file in a directory of PATH.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (::access(((dir.empty() ? "." : dir) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Whether a process of the group is still running. Its orphans are reaped by init in its own
// time: a zombie holds no socket and counts as gone.
bool group_has_live_members(int group) {
  if (::kill(-group, 0) != 0) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    char state = 0;
    int parent = 0;
    int process_group = 0;
    if (!(fields >> state >> parent >> process_group)) continue;
    if (process_group == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// The interpreter behind python3 on PATH. Started directly (not through a wrapper such as a
// version manager's shim, which can take longer than the server itself to start).
const std::optional<std::string>& python_interpreter() {
  static const std::optional<std::string> interpreter = []() -> std::optional<std::string> {
    // run_command fails the test when the program cannot start: look on PATH first.
    if (!on_path("python3")) return std::nullopt;
    auto found =
        testing::run_command({"python3", "-c", "import http.server, sys; print(sys.executable)"});
    while (!found.out.empty() && (found.out.back() == '\n' || found.out.back() == '\r')) {
      found.out.pop_back();
    }
    if (found.exit_code != 0 || found.out.empty()) return std::nullopt;
    return found.out;
  }();
  return interpreter;
}

}  // namespace

std::string_view to_string(ServerKind kind) {
  switch (kind) {
    case ServerKind::GitDaemon:
      return "git-daemon";
    case ServerKind::Http:
      return "http";
    case ServerKind::HttpDeny:
      return "http-deny";
    case ServerKind::HttpNotFound:
      return "http-not-found";
  }
  return "unknown";
}

std::optional<std::string> server_unavailable(ServerKind kind) {
  if (kind == ServerKind::GitDaemon) {
    static const bool daemon = git_core_program("git-daemon");
    if (!daemon) return "git daemon is not installed";
    return std::nullopt;
  }
  if (!python_interpreter()) return "python3 (with http.server) is not available";
  static const bool backend = git_core_program("git-http-backend");
  if (!backend) return "git http-backend is not installed";
  return std::nullopt;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopback(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::filesystem::path make_served_repository(const std::filesystem::path& root,
                                             std::string_view name) {
  auto repository = root / name;
  testing::git({"init", "-q", "--bare", repository.string()});
  testing::git({"-C", repository.string(), "config", "http.receivepack", "true"});
  return repository;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A group of its own: stopping the server stops every process it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(error);
    return;
  }
  pid_ = pid;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::exited() {
  if (pid_ == -1) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // Whatever it started may still run in its group.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    return true;
  }
  return false;
}

void ChildProcess::stop() {
  if (pid_ == -1) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
  }
  // The processes it started (git daemon's per-connection children hold its listening socket)
  // die asynchronously; wait until the group is empty, so the port is closed on return.
  const auto deadline = std::chrono::steady_clock::now() + kGroupGoneLimit;
  while (group_has_live_members(pid_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
}

RemoteServer::RemoteServer(ServerKind kind, std::filesystem::path root, std::optional<int> port)
    : kind_(kind), root_(std::move(root)) {
  log_ = root_.parent_path() / (std::string(to_string(kind_)) + ".log");
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    const int candidate = (attempt == 0 && port) ? *port : free_port();
    if (candidate > 0 && start_on(candidate)) return;
  }
  ADD_FAILURE() << "cannot start the " << to_string(kind_) << " server:\n" << log();
}

bool RemoteServer::start_on(int port) {
  const std::string root = root_.string();
  const std::string port_text = std::to_string(port);
  std::vector<std::string> argv;
  if (kind_ == ServerKind::GitDaemon) {
    argv = {"git",
            "daemon",
            "--reuseaddr",
            "--listen=127.0.0.1",
            "--port=" + port_text,
            "--base-path=" + root,
            "--export-all",
            "--enable=receive-pack",
            root};
  } else {
    const char* mode = kind_ == ServerKind::Http       ? "backend"
                       : kind_ == ServerKind::HttpDeny ? "deny"
                                                       : "not-found";
    // -S: the bridge needs nothing beyond the standard library.
    argv = {*python_interpreter(),
            "-S",
            ORV_GIT_HTTP_BRIDGE,
            "--root",
            root,
            "--port",
            port_text,
            "--mode",
            mode};
  }
  ChildProcess child(argv, log_);
  if (child.pid() == -1) return false;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A server that cannot bind its port exits: the race for the port was lost.
    if (child.exited()) return false;
    if (accepts_connections(port)) {
      if (child.exited()) return false;  // someone else's listener answered
      process_ = std::move(child);
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;  // the child is killed and reaped on the way out
}

std::string RemoteServer::url(std::string_view name) const {
  const char* scheme = kind_ == ServerKind::GitDaemon ? "git" : "http";
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/" + std::string(name);
}

std::string RemoteServer::log() const {
  return testing::read_file(log_);
}

void RemoteServer::stop() {
  process_.stop();
}

}  // namespace orv::reliability
