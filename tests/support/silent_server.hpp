// A TCP server on 127.0.0.1 that accepts every connection and never sends a byte: git, its HTTP
// helper and ssh all wait for its first word forever. For the interrupt tests and the
// benchmark of a killed host (POSIX only; no test framework needed).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace orv::testing {

class SilentServer {
 public:
  // Listens on a free port; port() is -1 when that failed.
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentServer() { stop(); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

  // Waits until more than `before` connections were accepted; false when `patience` runs out.
  bool wait_for_connection(std::chrono::steady_clock::duration patience, int before = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (accepted_.load() <= before) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Closes every connection and the listener: later connections are refused.
  void stop() {
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    listener_ = wake_[0] = wake_[1] = -1;
  }

 private:
  void serve() {
    std::vector<int> connections;
    for (;;) {
      pollfd ready[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0 && errno != EINTR) break;
      if (ready[1].revents != 0) break;
      if (ready[0].revents != 0) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          connections.push_back(connection);
          accepted_.fetch_add(1);
        }
      }
    }
    for (int connection : connections)
      ::close(connection);
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = -1;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace orv::testing
