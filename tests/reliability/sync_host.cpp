// sync_host <agent> <file> <network-limit-ms>
//
// An agent host for the interrupt tests (interrupt_test.cpp), which kill it while its sync hangs
// on a server that never answers. With the home taken from ORV_HOME it records one payload, the
// file the test wrote into the agent's worktree, through commit_agent_payload; the sync after the
// commit runs with the given limit instead of the 30 s one, so that the limit the tests reason
// about is known and short. Prints "committed" or "failed <TrackedError debug form>"; exit code 0
// or 1, 2 on bad arguments.
#include <cstdio>
#include <exception>
#include <string>

#include "common/limits.hpp"
#include "orv/tracked.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sync_host <agent> <file> <network-limit-ms>\n");
    return 2;
  }
  long limit_ms = 0;
  try {
    limit_ms = std::stol(argv[3]);
  } catch (const std::exception&) {
    limit_ms = 0;
  }
  if (limit_ms <= 0) {
    std::fprintf(stderr, "sync_host: bad limit %s\n", argv[3]);
    return 2;
  }
  orv::limits::network_limit_override() = std::chrono::milliseconds(limit_ms).count() * 1'000'000;
  auto committed = orv::commit_agent_payload(argv[1], {argv[2]}, "payload");
  if (!committed) {
    std::printf("failed %s\n", committed.error().debug().c_str());
    return 1;
  }
  std::printf("committed\n");
  return 0;
}
