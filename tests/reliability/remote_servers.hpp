// Real git servers on 127.0.0.1 for the reliability tests: `git daemon` (git://) and smart HTTP
// (`git http-backend` behind git_http_bridge.py). Each server runs in a process group of its own
// and is killed and reaped, with everything it started, when its object goes away.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::reliability {

enum class ServerKind {
  GitDaemon,     // git daemon, receive-pack enabled, every repository below the root exported
  Http,          // git http-backend behind the bridge
  HttpDeny,      // the bridge answering every request 401 with a Basic challenge
  HttpNotFound,  // the bridge answering every request 404 "Repository not found."
};

// "git-daemon", "http", "http-deny", "http-not-found" (for test names and messages).
std::string_view to_string(ServerKind kind);

// Why this kind of server cannot run here (python3 or git daemon missing), or nothing. Skip in
// the test body itself, `if (auto missing = server_unavailable(kind)) GTEST_SKIP() << *missing;`:
// GTEST_SKIP() returns from the function it is written in, so a helper that skips leaves the
// test running.
std::optional<std::string> server_unavailable(ServerKind kind);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then closed).
int free_port();

// Whether something accepts a TCP connection on 127.0.0.1:port.
bool accepts_connections(int port);

// A bare repository `name` below `root`, ready to be served over both transports (the HTTP
// backend needs http.receivepack to accept pushes).
std::filesystem::path make_served_repository(const std::filesystem::path& root,
                                             std::string_view name);

// A program started in a new process group with its output appended to a log file. Killed
// (SIGKILL to the whole group) and reaped on stop() or destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~ChildProcess() { stop(); }
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The process id, or -1 when none was started or it has been stopped.
  int pid() const { return pid_; }
  // Whether the process has exited (it is reaped then).
  bool exited();
  void stop();

 private:
  int pid_ = -1;
};

// A server of one kind serving the bare repositories below `root`.
class RemoteServer {
 public:
  // Starts the server on `port` when given and free, else on a free port, and waits (at most a
  // few seconds per attempt) until it accepts connections. A start that loses the race for its
  // port is retried on another one. Fails the current test (and leaves running() false) when
  // no attempt succeeds.
  RemoteServer(ServerKind kind, std::filesystem::path root, std::optional<int> port = {});
  ~RemoteServer() { stop(); }
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  bool running() const { return process_.pid() != -1; }
  int port() const { return port_; }
  int pid() const { return process_.pid(); }
  ServerKind kind() const { return kind_; }
  // The URL of the repository `name` below the root, e.g. git://127.0.0.1:4711/remote.git.
  std::string url(std::string_view name) const;
  // The server's own output (its log), for failure messages.
  std::string log() const;
  // Kills and reaps the server. The port then refuses connections.
  void stop();

 private:
  bool start_on(int port);

  ServerKind kind_;
  std::filesystem::path root_;
  std::filesystem::path log_;
  int port_ = -1;
  ChildProcess process_;
};

}  // namespace orv::reliability
