// A small agent runtime built on orv-tracked: a pool of workers commits the memory of many
// agents, each commit synced to the remote; at start-up what an earlier run left unpushed is
// synced first; Ctrl-C (SIGINT) or SIGTERM cancels the git in flight, and the runtime then
// resumes, flushes every agent's latest memory and syncs what is pending before it exits.
//
// Usage: runtime REMOTE-URL [AGENTS [WORKERS [ROUNDS [INTERRUPT-AFTER]]]]
//   INTERRUPT-AFTER: raise SIGINT at itself after that many commits (0: never), as a person
//   pressing Ctrl-C would; CI uses it to run the shutdown path.
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orv/error_code.hpp"
#include "orv/git.hpp"
#include "orv/settings.hpp"
#include "orv/tracked.hpp"

namespace {

// Set by the signal handler; read by the workers. The handler does two async-signal-safe
// things only: this store and cancel_git_runs().
volatile std::sig_atomic_t stopping = 0;

extern "C" void on_signal(int) {
  stopping = 1;
  orv::cancel_git_runs();
}

struct Job {
  std::string agent;
  int round;
};

// The agents' memory as the runtime holds it: what each agent wrote last, committed or not.
class Memory {
 public:
  void set(const std::string& agent, std::string text) {
    std::lock_guard lock(mutex_);
    latest_[agent] = std::move(text);
  }
  std::map<std::string, std::string> snapshot() {
    std::lock_guard lock(mutex_);
    return latest_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> latest_;
};

struct Counts {
  std::atomic<int> committed{0};
  std::atomic<int> unchanged{0};
  std::atomic<int> busy_retries{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> failed{0};
};

// One commit of an agent's memory file, and what the runtime does with each kind of failure:
// the code says it, not the message's English.
bool commit_memory(const std::string& agent, const std::string& text, const std::string& message,
                   Counts& counts) {
  for (int attempt = 0;; ++attempt) {
    auto made = orv::commit_agent_files(agent, {{"memory.md", text}}, message);
    if (made) {
      ++counts.committed;
      if (!made->sync.succeeded() && made->sync.gate == orv::SyncGate::Run) {
        // The commit stands; sync_pending_agents sends it later.
        std::cerr << "runtime: " << agent << ": committed, not yet on the remote\n";
      }
      return true;
    }
    switch (made.error().code()) {
      case orv::ErrorCode::NothingToCommit:
        ++counts.unchanged;  // the memory is as committed: nothing to do
        return true;
      case orv::ErrorCode::AgentBusy:
      case orv::ErrorCode::TimedOut:
        if (attempt < 3) {
          ++counts.busy_retries;
          continue;  // another process has the agent, or the machine is slow: try again
        }
        break;
      case orv::ErrorCode::Cancelled:
        ++counts.cancelled;  // shutting down: the final flush commits it
        return false;
      default:
        break;
    }
    ++counts.failed;
    std::cerr << "runtime: " << agent << ": " << orv::error_code_name(made.error().code()) << ": "
              << made.error().message() << '\n';
    return false;
  }
}

// Runs `jobs` on `workers` threads; stops handing out jobs once the runtime is stopping.
void run_pool(std::deque<Job> jobs, int workers, bool heed_stop,
              const std::function<void(const Job&)>& work) {
  std::mutex mutex;
  std::vector<std::thread> pool;
  for (int i = 0; i < workers; ++i) {
    pool.emplace_back([&] {
      for (;;) {
        Job job;
        {
          std::lock_guard lock(mutex);
          if (jobs.empty() || (heed_stop && stopping)) return;
          job = std::move(jobs.front());
          jobs.pop_front();
        }
        work(job);
      }
    });
  }
  for (auto& thread : pool)
    thread.join();
}

void print_status(const std::vector<std::string>& agents) {
  for (const auto& agent : agents) {
    auto state = orv::agent_sync_state(agent);
    if (!state) {
      std::cout << agent << ": " << orv::error_code_name(state.error().code()) << '\n';
      continue;
    }
    std::cout << agent << ": unpushed "
              << (state->unpushed ? std::to_string(*state->unpushed) : std::string("?"))
              << ", failures " << state->consecutive_failures << '\n';
  }
}

int sync_pending(const char* when) {
  auto outcomes = orv::sync_pending_agents();
  if (!outcomes) {
    std::cerr << "runtime: " << when << ": " << outcomes.error().message() << '\n';
    return 1;
  }
  int not_reached = 0;
  for (const auto& outcome : *outcomes) {
    const bool reached = outcome.report && outcome.report->succeeded();
    if (!reached) ++not_reached;
  }
  std::cout << when << ": synced " << outcomes->size() - not_reached << " pending agent(s)"
            << (not_reached ? ", " + std::to_string(not_reached) + " not reached" : "") << '\n';
  return not_reached == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: runtime REMOTE-URL [AGENTS [WORKERS [ROUNDS [INTERRUPT-AFTER]]]]\n";
    return 2;
  }
  const std::string remote = argv[1];
  const int agent_count = argc > 2 ? std::atoi(argv[2]) : 20;
  const int workers = argc > 3 ? std::atoi(argv[3]) : 8;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const int interrupt_after = argc > 5 ? std::atoi(argv[5]) : 0;

  // The library installs no signal handler: the runtime does, and cancels from it.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  // Start-up: sync enabled, then what an earlier run left unpushed (after an outage, a crash).
  auto saved = orv::update_sync_settings([&](orv::SyncSettings& sync) {
    sync.state = orv::SyncState::Enabled;
    sync.remote_url = remote;
  });
  if (!saved) {
    std::cerr << "runtime: cannot save the settings: " << saved.error().message() << '\n';
    return 1;
  }
  if (auto origin = orv::point_origin_at(remote); !origin) {
    std::cerr << "runtime: " << origin.error().message() << '\n';
    return 1;
  }
  (void)sync_pending("start-up");

  std::vector<std::string> agents;
  for (int i = 0; i < agent_count; ++i)
    agents.push_back("agent-" + std::to_string(i));

  Memory memory;
  Counts counts;
  std::deque<Job> jobs;
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& agent : agents)
      jobs.push_back({agent, round});
  }
  run_pool(std::move(jobs), workers, /*heed_stop=*/true, [&](const Job& job) {
    std::string text = "# " + job.agent + "\nround " + std::to_string(job.round) + "\n";
    memory.set(job.agent, text);
    commit_memory(job.agent, text, "round " + std::to_string(job.round), counts);
    if (interrupt_after > 0 && counts.committed.load() == interrupt_after) std::raise(SIGINT);
  });

  const bool interrupted = stopping != 0;
  if (interrupted) {
    // The cancellation has done its work (the runs in flight stopped, nothing new started):
    // end it, so that the flush below can run git again.
    std::cout << "interrupted after " << counts.committed.load() << " commit(s); flushing\n";
    orv::resume_git_runs();
    stopping = 0;
  }

  // Final flush: every agent's latest memory committed (unchanged ones are skipped by the
  // library), then whatever is still unpushed synced.
  std::deque<Job> flush;
  const auto latest = memory.snapshot();
  for (const auto& [agent, text] : latest)
    flush.push_back({agent, 0});
  run_pool(std::move(flush), workers, /*heed_stop=*/false, [&](const Job& job) {
    commit_memory(job.agent, latest.at(job.agent), "final flush", counts);
  });
  const int pending = sync_pending("shutdown");

  print_status(agents);
  std::cout << "committed " << counts.committed.load() << ", unchanged " << counts.unchanged.load()
            << ", retried " << counts.busy_retries.load() << ", cancelled "
            << counts.cancelled.load() << ", failed " << counts.failed.load() << '\n';
  return counts.failed.load() == 0 && pending == 0 ? 0 : 1;
}
