// process_host MODE SCRIPT DIR
//
// A host of run_process for the supervisor tests (process_test.cpp), which start it, kill it and
// look for what it left running. It starts one run that never ends by itself on a second thread,
// then lives until it is killed, writing into DIR:
//   run.pids     "<leader> <grandchild>": the run's shell and the process it started
//   supervisor   its run supervisor's process id, rewritten every few milliseconds (it changes
//                when a supervisor is replaced)
// MODE:
//   run     just that
//   heap    first fills 256 MiB of heap, so that the test can see the supervisor let go of it
//   fork    once the run is in flight, forks; the child starts a run of its own and writes the
//           same files into DIR/child, and its process id into DIR/child.pid
//   late    waits 60 s between starting the run's child and telling the supervisor its process
//           group, as a host thread that is not scheduled would; writes DIR/supervisor at once
//   closer  first runs `true` once, then closes every descriptor from 3 up, as a daemon does, and
//           opens DIR/victim-0..7 in their place; once its run is in flight, writes "ok" through
//           each of them
//   closer-cancel
//           runs `true`, closes and opens the victims as above, calls cancel_all_runs(), writes
//           "ok" through each victim, and exits
//   subreaper
//           makes itself a child subreaper (as service managers and some runtimes do), then as
//           `run`
//   waiter  runs a few short runs, one of which leaves a child behind, then waits for all of its
//           children, as a container's first process does at its end; writes DIR/ended and
//           exits 0 once no child is left. Started as PID 1 of a namespace by the tests
//   subreaper-waiter
//           the same as a child subreaper
//   spaced  runs `true` five times, 300 ms apart (each run so finds its supervisor gone), then
//           writes into DIR/children how many children it has (zombies included), and exits
//   subreaper-spaced
//           the same as a child subreaper
//   mute    every supervisor it starts stops itself before its hello; runs `true` six times,
//           writes DIR/ended and exits 0 when all of them succeeded
// SCRIPT says who ignores SIGTERM: "none", "leader" (the shell and, inheriting that, its child)
// or "grandchild"; or "stamp": the run is the test helper program ($ORV_TEST_HELPER) alone, which
// ignores SIGTERM and writes the time each one arrives into DIR/sigterm (fake::term_stamp), and
// both ids in run.pids are its own.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_testing.hpp"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text << '\n';
  }
  fs::rename(temporary, path);
}

std::string script_for(const std::string& who_ignores, const fs::path& pids) {
  const std::string record = "echo \"$$ $!\" > '" + pids.string() + ".tmp' && mv '" +
                             pids.string() + ".tmp' '" + pids.string() + "'; wait";
  if (who_ignores == "leader") return "trap '' TERM; sleep 300 & " + record;
  if (who_ignores == "grandchild") return "(trap '' TERM; exec sleep 300) & " + record;
  if (who_ignores == "stamp") {
    const fs::path stamps = pids.parent_path() / "sigterm";
    return "echo \"$$ $$\" > '" + pids.string() + ".tmp' && mv '" + pids.string() + ".tmp' '" +
           pids.string() + "' && exec \"$ORV_TEST_HELPER\" 'term-stamp:" + stamps.string() +
           "' sleep:300000";
  }
  return "sleep 300 & " + record;
}

// Starts the run on a thread of its own, waits until it is in flight, and then keeps the
// supervisor file current. Never returns.
[[noreturn]] void host(const std::string& who_ignores, const fs::path& dir, bool late,
                       const std::function<void()>& once_in_flight) {
  fs::create_directories(dir);
  std::thread([who_ignores, dir] {
    orv::platform::ProcessSpec request;
    request.program = "sh";
    request.args = {"-c", script_for(who_ignores, dir / "run.pids")};
    auto run = orv::platform::run_process(request);
    std::fprintf(stderr, "process_host: the run ended: %s\n",
                 run ? ("exit " + std::to_string(run->exit_code)).c_str() : "failure");
  }).detach();
  bool told = false;
  for (;;) {
    const int supervisor = orv::platform::supervisor_pid_for_testing();
    if (supervisor > 0 && (late || fs::exists(dir / "run.pids"))) {
      write_file(dir / "supervisor", std::to_string(supervisor));
      if (!told && once_in_flight) once_in_flight();
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The processes whose parent is this one, in any state.
int children_of_this_process() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ..."
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state, parent;
    fields >> state >> parent;
    if (parent == self) ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: process_host MODE none|leader|grandchild DIR\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string who_ignores = argv[2];
  const fs::path dir = argv[3];
  std::vector<char> heap;
  if (mode == "heap") {
    heap.assign(256u << 20, 'x');  // resident: every page written
  }
  if (mode == "late") orv::platform::delay_after_spawn_for_testing(std::chrono::seconds(60));
  std::vector<int> victims;
  if (mode == "closer" || mode == "closer-cancel") {
    fs::create_directories(dir);
    orv::platform::ProcessSpec request;
    request.program = "true";
    (void)orv::platform::run_process(request);
    for (int fd = 3; fd < 1024; ++fd)
      ::close(fd);
    for (int i = 0; i < 8; ++i) {
      const std::string victim = (dir / ("victim-" + std::to_string(i))).string();
      victims.push_back(::open(victim.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    }
  }
  const auto write_ok = [&victims] {
    for (int fd : victims)
      (void)!::write(fd, "ok\n", 3);
  };
  if (mode == "subreaper" || mode == "subreaper-waiter" || mode == "subreaper-spaced") {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      std::perror("process_host: PR_SET_CHILD_SUBREAPER");
      return 2;
    }
  }
  if (mode == "waiter" || mode == "subreaper-waiter") {
    fs::create_directories(dir);
    for (const char* script : {"true", "sleep 0.1", "sleep 0.2 & echo started"}) {
      orv::platform::ProcessSpec request;
      request.program = "sh";
      request.args = {"-c", script};
      request.limit = std::chrono::seconds(30);
      if (!orv::platform::run_process(request)) {
        std::fprintf(stderr, "process_host: the run of '%s' failed\n", script);
        return 1;
      }
    }
    int status = 0;
    while (::waitpid(-1, &status, 0) > 0) {
    }
    write_file(dir / "ended", "ended");
    return 0;
  }
  if (mode == "spaced" || mode == "subreaper-spaced") {
    fs::create_directories(dir);
    for (int i = 0; i < 5; ++i) {
      orv::platform::ProcessSpec request;
      request.program = "true";
      if (!orv::platform::run_process(request)) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    write_file(dir / "children", std::to_string(children_of_this_process()));
    return 0;
  }
  if (mode == "mute") {
    fs::create_directories(dir);
    orv::platform::supervisors_never_answer_for_testing();
    for (int i = 0; i < 6; ++i) {
      orv::platform::ProcessSpec request;
      request.program = "true";
      if (!orv::platform::run_process(request)) return 1;
    }
    write_file(dir / "ended", "ended");
    return 0;
  }
  if (mode == "closer-cancel") {
    orv::platform::cancel_all_runs();
    write_ok();
    return 0;
  }
  if (mode == "closer") host(who_ignores, dir, false, write_ok);
  if (mode != "fork") host(who_ignores, dir, mode == "late", {});
  host(who_ignores, dir, false, [&] {
    const pid_t child = ::fork();
    if (child == 0) host(who_ignores, dir / "child", false, {});
    write_file(dir / "child.pid", std::to_string(child));
  });
}
