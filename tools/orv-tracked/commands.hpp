// The commands of orv-tracked, one function each. Each writes its results to `out` and its
// messages to `err`, and returns the process's exit status. orv::FatalError (a broken
// environment) passes through to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orv::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitBrokenEnvironment = 3;

struct Output {
  std::ostream& out;
  std::ostream& err;
};

int run_home(Output io);
// `json`: what the command made (or its failure, with its code) as one JSON document on `out`
// (docs/cli-json.md); the lines on `err` stay as they are.
int run_ensure(Output io, const std::string& agent, bool json = false);
// What `commit` was asked.
struct CommitRequest {
  std::string agent;
  std::vector<std::string> paths;
  std::string message;
  bool quiet = false;       // no success line
  std::string project;      // the project to stamp; empty: the current directory
  bool from_stdin = false;  // the one path's content comes from standard input
  bool json = false;        // the commit and its sync as one JSON document
};
int run_commit(Output io, const CommitRequest& request);
// `agent`: the agent whose own record is shown too; nothing for the store-wide record alone.
int run_sync_status(Output io, bool json, const std::optional<std::string>& agent);
int run_sync_enable(Output io, const std::string& url, bool json = false);
int run_sync_disable(Output io);
int run_sync_now(Output io, const std::string& agent, bool force, bool json = false);
// `sync now --all`: every agent with something to send (sync_pending_agents), a line each.
int run_sync_now_all(Output io, bool force);
// `for_terminal`: standard output is a terminal, so a person reads the table (orv-tracked asks
// the system; see system.hpp).
int run_agents(Output io, bool json, bool for_terminal);
int run_log(Output io, const std::string& agent, std::optional<std::uint64_t> max_count, bool json);

}  // namespace orv::cli
