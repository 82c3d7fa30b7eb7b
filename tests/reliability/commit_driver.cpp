// commit_driver <agent> <count> [<message-prefix>]
//
// A stand-in for an agent host, run by the kill and concurrency tests as a separate process.
// With the home taken from ORV_HOME, it ensures the agent's worktree and then records `count`
// payloads through commit_agent_payload, each one with the message "<prefix> <n>" (n from 0)
// and the file payload-<prefix>.md holding that message. The prefix (default "commit") becomes
// part of a file name, so it is kept to letters, digits, '-' and '_'.
//
// One line per payload on standard output, flushed at once so that a kill loses none:
//   ok <message>
//   failed <message>: <TrackedError debug form>
// Exit code 0 when every payload was committed, 1 when any failed, 2 on bad arguments.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "orv/tracked.hpp"

namespace {

bool valid_prefix(const std::string& prefix) {
  if (prefix.empty()) return false;
  for (char c : prefix) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

int run(const std::string& agent, long count, const std::string& prefix) {
  auto worktree = orv::ensure_worktree(agent);
  if (!worktree) {
    std::printf("setup-failed: %s\n", worktree.error().debug().c_str());
    return 1;
  }
  const std::string file = "payload-" + prefix + ".md";
  bool all_committed = true;
  for (long n = 0; n < count; ++n) {
    const std::string message = prefix + " " + std::to_string(n);
    {
      std::ofstream out(*worktree / file, std::ios::binary | std::ios::trunc);
      out << message << '\n';
    }
    auto committed = orv::commit_agent_payload(agent, {file}, message);
    if (committed) {
      std::printf("ok %s\n", message.c_str());
    } else {
      all_committed = false;
      std::printf("failed %s: %s\n", message.c_str(), committed.error().debug().c_str());
    }
    std::fflush(stdout);
  }
  return all_committed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: commit_driver <agent> <count> [<message-prefix>]\n");
    return 2;
  }
  const std::string agent = argv[1];
  long count = 0;
  try {
    std::size_t used = 0;
    count = std::stol(argv[2], &used);
    if (used != std::string(argv[2]).size() || count < 0) throw std::invalid_argument("count");
  } catch (const std::exception&) {
    std::fprintf(stderr, "commit_driver: bad count %s\n", argv[2]);
    return 2;
  }
  const std::string prefix = argc == 4 ? argv[3] : "commit";
  if (!valid_prefix(prefix)) {
    std::fprintf(stderr, "commit_driver: bad prefix %s\n", prefix.c_str());
    return 2;
  }
  try {
    return run(agent, count, prefix);
  } catch (const std::exception& error) {
    // FatalError: no usable home.
    std::printf("setup-failed: %s\n", error.what());
    return 1;
  }
}
