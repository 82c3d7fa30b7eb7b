// One side of bench/bindings_bench.py: N commits of commit_agent_files for one agent, each timed
// alone, in this process. Prints one line per commit: its wall time in milliseconds.
//
//   orv_commit_cpp AGENT N
//
// The store is the one ORV_HOME names (bindings_bench.py sets up a home of its own).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orv/tracked.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orv_commit_cpp AGENT N\n");
    return 2;
  }
  const std::string agent = argv[1];
  const int count = std::atoi(argv[2]);
  // Numbered on from what the agent already has, so that every commit changes the file.
  const std::string base =
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int i = 0; i < count; ++i) {
    const std::string bytes = "memory " + base + " " + std::to_string(i) + "\n";
    const auto start = std::chrono::steady_clock::now();
    auto made = orv::commit_agent_files(agent, {{"memory.md", bytes}}, "memory");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!made) {
      std::fprintf(stderr, "orv_commit_cpp: %s\n", made.error().message().c_str());
      return 1;
    }
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(elapsed).count());
  }
  return 0;
}
