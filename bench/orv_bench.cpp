// Benchmarks of the library against the floor set by git itself.
//
//   orv_bench commit [N]       commit_agent_payload with sync to a local bare remote, against the
//                              same git command lines replayed back to back on the same spawn
//                              primitive (interleaved, N rounds each)
//   orv_bench payload [N]      commit_agent_payload of 2,000 small files and of one 100 MB file,
//                              against plain `git add` + `git commit` of the same payload
//   orv_bench runner [N]       run_git("--version") against a bare posix_spawn + waitpid
//   orv_bench timeout [N]      time from the limit to run_git's return, for a command that
//                              ignores its limit and has a child of its own
//   orv_bench scale [N]        per-commit cost with 1, 10, 100 and 1000 agent worktrees
//   orv_bench files [N] [MAX]  commit_agent_payload of one small file, with sync to a local bare
//                              remote, in worktrees holding 10, 10,000 and (MAX=100000) 100,000
//                              files, the sizes interleaved round by round
//   orv_bench housekeeping [N]  a commit whose call finds git's housekeeping due (10,000 loose
//                              objects, reachable), against a commit that finds nothing to do:
//                              N rounds
//   orv_bench history [N] [C] [MB]  per-commit cost and the largest git's resident memory for
//                              an agent whose branch has C commits (default 100,000) in a seed
//                              holding MB megabytes more of packed, incompressible blobs (default
//                              1024), against a fresh agent of the same store: N rounds each
//   orv_bench soak [S] [A]     A agents (default 4), each in a host of its own, committing with
//                              sync to a local bare remote for S seconds (default 600): commits,
//                              failures and the slowest call (run it beside `stress --cpu 8`)
//   orv_bench memory [N]       resident memory over N commits (default 1000)
//   orv_bench hostkill [N]     a host killed (SIGKILL) while its git fetch hangs on a server that
//                              never answers: time from the kill until no process of the run is
//                              left (git, its HTTP helper, the host's run supervisor)
//   orv_bench adopted [N]      run_git("--version") in a host that adopts its run supervisor
//                              (a child subreaper) against an ordinary host: N runs back to
//                              back, and runs far enough apart that the supervisor has left
//   orv_bench rss PROGRAM...   peak resident memory of a program run to completion
//
// Every mode works in a fresh temporary home with a hermetic git configuration, and prints one
// line per figure. Medians, not means: a shared machine adds outliers in one direction only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/durability.hpp"
#include "orv/git.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/tracked.hpp"
#include "platform/process.hpp"
#include "support/silent_server.hpp"

extern char** environ;  // NOLINT: the POSIX interface

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "orv_bench: %s\n", message.c_str());
  std::exit(1);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double maximum(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

template <class F>
double time_ms(F&& f) {
  auto start = Clock::now();
  f();
  return Millis(Clock::now() - start).count();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) die("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary home with its own git configuration and a bare remote with sync enabled.
class BenchHome {
 public:
  BenchHome() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("orv-bench-" + std::to_string(rd()));
    fs::create_directories(root_);
    write_file(root_ / "gitconfig",
               "[user]\n\tname = Bench\n\temail = bench@example.invalid\n"
               "[init]\n\tdefaultBranch = main\n[gc]\n\tauto = 0\n");
    ::setenv("ORV_HOME", (root_ / "home").c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", (root_ / "gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    remote_ = root_ / "remote.git";
    run({"git", "init", "-q", "--bare", remote_.string()});
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void enable_sync(bool enabled) {
    orv::SyncSettings record;
    record.state = enabled ? orv::SyncState::Enabled : orv::SyncState::Declined;
    record.remote_url = remote_.string();
    if (!orv::save_sync_settings(record)) die("cannot save settings");
  }

  static void run(const std::vector<std::string>& argv) {
    orv::platform::ProcessSpec request;
    request.program = argv.at(0);
    request.args.assign(argv.begin() + 1, argv.end());
    auto r = orv::platform::run_process(request);
    if (!r || r->exit_code != 0) die("command failed: " + argv.at(0) + " " + (r ? r->err : ""));
  }

  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  fs::path remote_;
};

void commit_or_die(const std::string& agent, const fs::path& worktree, int round) {
  write_file(worktree / "bench.md", "payload " + std::to_string(round) + "\n");
  auto r = orv::commit_agent_payload(agent, {"bench.md"}, "bench " + std::to_string(round));
  if (!r) die("commit failed: " + r.error().debug());
}

// One git command a commit ran: its arguments and what it read on standard input.
struct CapturedCommand {
  std::vector<std::string> args;
  std::string input;
};

// The git commands one commit runs, captured by a logging wrapper first on PATH.
std::vector<CapturedCommand> capture_git_commands(const fs::path& dir, const fs::path& worktree,
                                                  int round) {
  const fs::path wrapper_dir = dir / "wrapper";
  fs::create_directories(wrapper_dir);
  const fs::path log = dir / "git-commands";
  const fs::path inputs = dir / "git-inputs";
  fs::create_directories(inputs);
  std::string real_git;
  {
    std::stringstream path(std::getenv("PATH"));
    for (std::string d; std::getline(path, d, ':');) {
      if (::access((fs::path(d) / "git").c_str(), X_OK) == 0) {
        real_git = (fs::path(d) / "git").string();
        break;
      }
    }
  }
  // One argument per line would break on the message's line feeds; NUL-separate instead, one
  // command per record ending in an empty argument. Standard input goes to a file per command
  // (numbered in order) and is replayed from it: the paths of `git add` and the message of
  // `git commit` come that way.
  const std::string in = "'" + inputs.string() + "'";
  write_file(wrapper_dir / "git",
             "#!/bin/sh\n"
             "n=$(ls " +
                 in +
                 " | wc -l)\n"
                 "cat > " +
                 in +
                 "/$n\n"
                 "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" +
                 log.string() +
                 "'\n"
                 "printf '\\0' >> '" +
                 log.string() +
                 "'\n"
                 "exec '" +
                 real_git + "' \"$@\" < " + in + "/$n\n");
  fs::permissions(wrapper_dir / "git", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (wrapper_dir.string() + ":" + old_path).c_str(), 1);
  commit_or_die("quill", worktree, round);
  ::setenv("PATH", old_path.c_str(), 1);

  std::vector<CapturedCommand> commands(1);
  const std::string bytes = read_file(log);
  std::string arg;
  for (char c : bytes) {
    if (c != '\0') {
      arg += c;
    } else if (!arg.empty()) {
      commands.back().args.push_back(std::move(arg));
      arg.clear();
    } else {
      commands.emplace_back();
    }
  }
  commands.pop_back();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    commands[i].input = read_file(inputs / std::to_string(i));
  }
  return commands;
}

void replay(const std::vector<CapturedCommand>& commands) {
  for (const auto& command : commands) {
    orv::platform::ProcessSpec request;
    request.program = "git";
    request.args = command.args;
    request.input = command.input;
    request.env_overrides = {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}};
    request.limit = std::chrono::seconds(30);
    (void)orv::platform::run_process(request);
  }
}

int bench_commit(int rounds) {
  BenchHome home;
  home.enable_sync(true);
  auto worktree = orv::ensure_worktree("quill");
  if (!worktree) die("ensure_worktree: " + worktree.error().debug());
  for (int i = 0; i < 3; ++i)
    commit_or_die("quill", *worktree, i);  // warm caches, create branch
  const auto commands = capture_git_commands(home.root(), *worktree, 3);

  std::vector<double> library, floor;
  for (int i = 0; i < rounds; ++i) {
    const int round = 100 + 2 * i;
    library.push_back(time_ms([&] { commit_or_die("quill", *worktree, round); }));
    write_file(*worktree / "bench.md", "payload " + std::to_string(round + 1) + "\n");
    floor.push_back(time_ms([&] { replay(commands); }));
  }
  const double lib = median(library), flo = median(floor);
  std::printf("commit: %zu git commands per commit\n", commands.size());
  std::printf(
      "commit: library median %.2f ms, git floor median %.2f ms, ratio %.3f (target <= 1.05)\n",
      lib, flo, lib / flo);
  return 0;
}

// What durability costs per commit: the same commit with its sync, made in turns with git's
// flushing settings and the library's flushes on (as shipped) and off, in one process and store.
int bench_durable(int rounds) {
  for (const bool sync : {true, false}) {
    BenchHome home;
    home.enable_sync(sync);
    auto worktree = orv::ensure_worktree("quill");
    if (!worktree) die("ensure_worktree: " + worktree.error().debug());
    for (int i = 0; i < 3; ++i)
      commit_or_die("quill", *worktree, i);
    std::vector<double> durable, plain;
    for (int i = 0; i < rounds; ++i) {
      const int round = 100 + 2 * i;
      orv::detail::testing::durable_writes = true;
      durable.push_back(time_ms([&] { commit_or_die("quill", *worktree, round); }));
      orv::detail::testing::durable_writes = false;
      plain.push_back(time_ms([&] { commit_or_die("quill", *worktree, round + 1); }));
    }
    orv::detail::testing::durable_writes = true;
    const double on = median(durable), off = median(plain);
    std::printf("durable (%s): flushed median %.2f ms, unflushed median %.2f ms, ratio %.3f\n",
                sync ? "commit and sync to a local bare remote" : "commit, sync off", on, off,
                on / off);
  }
  return 0;
}

// A payload of real size, committed by the library and by plain git in turns, each round
// changing every file so that there is everything to stage.
void bench_payload_case(const char* what, int rounds, const std::vector<std::string>& paths,
                        const std::function<void(const fs::path&, int)>& write_payload) {
  BenchHome home;
  home.enable_sync(false);  // the commit alone: sync has its own figure
  auto worktree = orv::ensure_worktree("quill");
  if (!worktree) die("ensure_worktree: " + worktree.error().debug());
  const std::string w = worktree->string();
  std::string paths_input;
  for (const auto& path : paths)
    paths_input += path + '\n';

  std::vector<double> library, plain;
  for (int i = 0; i < rounds; ++i) {
    write_payload(*worktree, 2 * i);
    library.push_back(time_ms([&] {
      auto r = orv::commit_agent_payload("quill", paths, "payload " + std::to_string(i));
      if (!r) die(std::string(what) + ": commit failed: " + r.error().debug());
    }));
    write_payload(*worktree, 2 * i + 1);
    plain.push_back(time_ms([&] {
      // What a person would run: every path on git's command line, then the commit.
      std::vector<std::string> add = {"git", "-C", w, "add", "--"};
      add.insert(add.end(), paths.begin(), paths.end());
      BenchHome::run(add);
      BenchHome::run({"git", "-C", w, "commit", "-q", "-m", "plain " + std::to_string(i)});
    }));
  }
  const double lib = median(library), flo = median(plain);
  std::printf(
      "payload %s: library median %.0f ms, plain git add + commit median %.0f ms, ratio %.3f "
      "(target <= 1.2)\n",
      what, lib, flo, lib / flo);
}

int bench_payload(int rounds) {
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i)
    many.push_back("notes/n-" + std::to_string(i) + ".md");
  bench_payload_case("2000 small files", rounds, many, [&many](const fs::path& w, int round) {
    fs::create_directories(w / "notes");
    for (const auto& path : many)
      write_file(w / path, path + " " + std::to_string(round) + "\n");
  });
  // Bytes that do not compress, as git would have to deflate a real binary payload.
  bench_payload_case("one file of 100 MB", std::max(1, rounds / 2), {"large.bin"},
                     [](const fs::path& w, int round) {
                       std::mt19937_64 bits(static_cast<std::uint64_t>(round) + 1);
                       std::vector<std::uint64_t> block(1 << 17);
                       std::ofstream out(w / "large.bin", std::ios::binary | std::ios::trunc);
                       for (int mib = 0; mib < 100; ++mib) {
                         for (auto& word : block)
                           word = bits();
                         out.write(reinterpret_cast<const char*>(block.data()),
                                   static_cast<std::streamsize>(block.size() * sizeof(block[0])));
                       }
                       if (!out) die("cannot write the large file");
                     });
  return 0;
}

int bench_runner(int rounds) {
  const std::vector<std::string> args{"--version"};
  auto bare = [] {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char arg0[] = "git", arg1[] = "--version";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "git", &actions, nullptr, argv, environ) != 0) die("spawn");
    int status;
    while (waitpid(pid, &status, 0) < 0) {
    }
    posix_spawn_file_actions_destroy(&actions);
  };
  auto ours = [&] {
    if (!orv::run_git(args, std::nullopt, std::chrono::seconds(5))) die("run_git failed");
  };
  for (int i = 0; i < 20; ++i) {
    bare();
    ours();
  }
  std::vector<double> b, o;
  for (int i = 0; i < rounds; ++i) {
    b.push_back(time_ms(bare) * 1000);
    o.push_back(time_ms(ours) * 1000);
  }
  const double mb = median(b), mo = median(o);
  std::printf(
      "runner: run_git median %.0f us, bare posix_spawn+wait median %.0f us, ratio %.3f "
      "(target <= 1.10), difference %.0f us\n",
      mo, mb, mo / mb, mo - mb);
  return 0;
}

int bench_timeout(int rounds) {
  BenchHome home;
  const fs::path dir = home.root() / "hang";
  fs::create_directories(dir);
  // A git that never finishes and has a child of its own holding the pipes.
  write_file(dir / "git", "#!/bin/sh\nsleep 60 &\nwait\n");
  fs::permissions(dir / "git", fs::perms::owner_all);
  write_file(dir / "git-stubborn", "#!/bin/sh\ntrap '' TERM\nsleep 60 &\nwhile :; do wait; done\n");
  fs::permissions(dir / "git-stubborn", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  const auto limit = std::chrono::milliseconds(200);
  std::vector<double> late;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto r = orv::run_git({"fetch"}, std::nullopt, limit);
    if (r || r.error().kind() != orv::GitRunError::Kind::TimedOut) die("expected a time-out");
    late.push_back(Millis(Clock::now() - start - limit).count());
  }
  std::printf(
      "timeout: limit to return, dies on SIGTERM: median %.1f ms, max %.1f ms over %d runs "
      "(targets <= 150 / <= 300)\n",
      median(late), maximum(late), rounds);
  fs::rename(dir / "git-stubborn", dir / "git");
  late.clear();
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto r = orv::run_git({"fetch"}, std::nullopt, limit);
    if (r || r.error().kind() != orv::GitRunError::Kind::TimedOut) die("expected a time-out");
    late.push_back(Millis(Clock::now() - start - limit).count());
  }
  std::printf(
      "timeout: limit to return, ignores SIGTERM: median %.1f ms, max %.1f ms over %d runs "
      "(targets <= 150 / <= 300)\n",
      median(late), maximum(late), rounds);
  ::setenv("PATH", old_path.c_str(), 1);
  return 0;
}

int bench_scale(int rounds) {
  BenchHome home;
  home.enable_sync(true);
  auto worktree = orv::ensure_worktree("quill");
  if (!worktree) die("ensure_worktree: " + worktree.error().debug());
  for (int i = 0; i < 3; ++i)
    commit_or_die("quill", *worktree, i);
  int agents = 1;
  double base = 0;
  int round = 10;
  for (int target : {1, 10, 100, 1000}) {
    home.enable_sync(false);  // creating worktrees needs no remote
    for (; agents < target; ++agents) {
      if (!orv::ensure_worktree_for(orv::WorktreeKind::Agent, "agent" + std::to_string(agents))) {
        die("cannot create agent worktree");
      }
    }
    home.enable_sync(true);
    std::vector<double> costs;
    for (int i = 0; i < rounds; ++i) {
      costs.push_back(time_ms([&] { commit_or_die("quill", *worktree, round++); }));
    }
    const double m = median(costs);
    if (target == 1) base = m;
    std::printf("scale: %4d agents: median %.2f ms per commit, %.2fx the 1-agent cost%s\n", target,
                m, m / base, target == 1000 ? " (target <= 1.3)" : "");
    std::fflush(stdout);
  }
  return 0;
}

int bench_files(int rounds, int max_files) {
  BenchHome home;
  home.enable_sync(true);
  std::vector<int> sizes = {10, 10000};
  if (max_files >= 100000) sizes.push_back(100000);
  struct Tree {
    int files;
    std::string agent;
    fs::path worktree;
    std::vector<double> costs;
  };
  std::vector<Tree> trees;
  for (int files : sizes) {
    Tree tree{files, "files" + std::to_string(files), {}, {}};
    auto worktree = orv::ensure_worktree(tree.agent);
    if (!worktree) die("ensure_worktree: " + worktree.error().debug());
    tree.worktree = *worktree;
    // A hundred files a directory, as notes kept by topic would be.
    for (int i = 0; i < files; ++i) {
      const fs::path dir = tree.worktree / "notes" / std::to_string(i / 100);
      if (i % 100 == 0) fs::create_directories(dir);
      write_file(dir / ("n-" + std::to_string(i) + ".md"), "note " + std::to_string(i) + "\n");
    }
    auto bulk = orv::commit_agent_payload(tree.agent, {"notes"}, "bulk");
    if (!bulk) die("bulk commit failed: " + bulk.error().debug());
    for (int i = 0; i < 3; ++i)
      commit_or_die(tree.agent, tree.worktree, i);
    trees.push_back(std::move(tree));
  }
  for (int i = 0; i < rounds; ++i) {
    for (auto& tree : trees) {
      tree.costs.push_back(time_ms([&] { commit_or_die(tree.agent, tree.worktree, 10 + i); }));
    }
  }
  const double base = median(trees.front().costs);
  for (const auto& tree : trees) {
    std::printf(
        "files: %6d files in the worktree: median %.2f ms per commit, %.2fx the 10-file "
        "cost%s\n",
        tree.files, median(tree.costs), median(tree.costs) / base,
        tree.files == 10000 ? " (target <= 1.5)" : "");
  }
  return 0;
}

int bench_housekeeping(int rounds) {
  BenchHome home;
  home.enable_sync(true);
  // git's own thresholds, not the bench home's gc.auto=0.
  ::setenv("GIT_CONFIG_COUNT", "1", 1);
  ::setenv("GIT_CONFIG_KEY_0", "gc.auto", 1);
  ::setenv("GIT_CONFIG_VALUE_0", "6700", 1);
  auto worktree = orv::ensure_worktree("quill");
  if (!worktree) die("ensure_worktree: " + worktree.error().debug());
  for (int i = 0; i < 3; ++i)
    commit_or_die("quill", *worktree, i);
  const fs::path seed = home.root() / "home" / "psyches" / "tracked" / "seed";
  const std::string s = seed.string();
  std::vector<double> due, idle;
  int round = 10;
  for (int r = 0; r < rounds; ++r) {
    // 10,000 new blobs in one tree, kept reachable by a ref of their own.
    const fs::path blobs = home.root() / "blobs";
    fs::create_directories(blobs);
    std::string paths, index_info;
    for (int i = 0; i < 10000; ++i) {
      const fs::path file = blobs / std::to_string(i);
      write_file(file, "round " + std::to_string(r) + " blob " + std::to_string(i) + "\n");
      paths += file.string() + "\n";
    }
    orv::platform::ProcessSpec hash;
    hash.program = "git";
    hash.args = {"-C", s, "hash-object", "-w", "--stdin-paths"};
    hash.input = paths;
    auto hashed = orv::platform::run_process(hash);
    if (!hashed || hashed->exit_code != 0) die("hash-object failed");
    std::istringstream ids(hashed->out);
    int n = 0;
    for (std::string id; std::getline(ids, id); ++n) {
      index_info += "100644 " + id + "\tbulk/" + std::to_string(n) + "\n";
    }
    const std::string index = (home.root() / "bulk-index").string();
    orv::platform::ProcessSpec update;
    update.program = "git";
    update.args = {"-C", s, "update-index", "--add", "--index-info"};
    update.input = index_info;
    update.env_overrides = {{"GIT_INDEX_FILE", index}};
    auto updated = orv::platform::run_process(update);
    if (!updated || updated->exit_code != 0) die("update-index failed");
    orv::platform::ProcessSpec write;
    write.program = "git";
    write.args = {"-C", s, "write-tree"};
    write.env_overrides = {{"GIT_INDEX_FILE", index}};
    auto tree = orv::platform::run_process(write);
    if (!tree || tree->exit_code != 0) die("write-tree failed");
    fs::remove(index);
    const std::string tree_id = tree->out.substr(0, tree->out.find('\n'));
    orv::platform::ProcessSpec commit_tree;
    commit_tree.program = "git";
    commit_tree.args = {"-C", s, "commit-tree", tree_id, "-m", "bulk"};
    auto made = orv::platform::run_process(commit_tree);
    if (!made || made->exit_code != 0) die("commit-tree failed");
    BenchHome::run({"git", "-C", s, "update-ref", "refs/bulk/" + std::to_string(r),
                    made->out.substr(0, made->out.find('\n'))});
    due.push_back(time_ms([&] { commit_or_die("quill", *worktree, round++); }));
    // Wait for a detached run to end, so that the next figure finds nothing due.
    for (int i = 0; i < 6000 && fs::exists(seed / "gc.pid"); ++i)
      ::usleep(10'000);
    idle.push_back(time_ms([&] { commit_or_die("quill", *worktree, round++); }));
  }
  ::unsetenv("GIT_CONFIG_COUNT");
  std::printf(
      "housekeeping: commit that finds gc due median %.0f ms, max %.0f ms; commit with nothing "
      "due median %.0f ms; the difference at most %.0f ms (target <= 1000)\n",
      median(due), maximum(due), median(idle), maximum(due) - median(idle));
  return 0;
}

// Feeds a fast-import stream written to `stream` into the seed.
void fast_import(const fs::path& seed, const fs::path& stream) {
  BenchHome::run(
      {"sh", "-c",
       "git -C '" + seed.string() + "' fast-import --quiet < '" + stream.string() + "'"});
}

int bench_history(int rounds, int commits, int megabytes) {
  BenchHome home;
  home.enable_sync(false);
  auto old = orv::ensure_worktree("elder");
  auto fresh = orv::ensure_worktree("newcomer");
  if (!old || !fresh) die("ensure_worktree failed");
  const fs::path seed = home.root() / "home" / "psyches" / "tracked" / "seed";
  const std::string main_id = [&] {
    orv::platform::ProcessSpec request;
    request.program = "git";
    request.args = {"-C", seed.string(), "rev-parse", "main"};
    auto r = orv::platform::run_process(request);
    if (!r || r->exit_code != 0) die("rev-parse main");
    return r->out.substr(0, r->out.find('\n'));
  }();
  const fs::path stream = home.root() / "stream";
  {
    // Years of notes: each commit changes one of a thousand files.
    std::ofstream out(stream, std::ios::binary);
    for (int i = 0; i < commits; ++i) {
      const std::string message = "note " + std::to_string(i) + "\n";
      const std::string body = "note " + std::to_string(i) + " of a long history\n";
      out << "commit refs/heads/a-elder\ncommitter Bench <bench@example.invalid> "
          << 1600000000 + i * 60 << " +0000\ndata " << message.size() << "\n"
          << message;
      if (i == 0) out << "from " << main_id << "\n";
      out << "M 100644 inline notes/" << i % 10 << "/n-" << i % 1000 << ".md\ndata " << body.size()
          << "\n"
          << body << "\n";
    }
    // The fresh branch holds the same files, in one commit: the figures differ by history only.
    out << "commit refs/heads/a-newcomer\ncommitter Bench <bench@example.invalid> 1600000000 "
        << "+0000\ndata 6\nfresh\nfrom " << main_id << "\n";
    for (int f = 0; f < std::min(commits, 1000); ++f) {
      const int last = f + (commits - 1 - f) / 1000 * 1000;  // the last commit that wrote it
      const std::string body = "note " + std::to_string(last) + " of a long history\n";
      out << "M 100644 inline notes/" << f % 10 << "/n-" << f << ".md\ndata " << body.size() << "\n"
          << body << "\n";
    }
    // The rest of the store: large files kept by other agents, as they do not compress.
    std::mt19937_64 bits(7);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    out << "commit refs/heads/a-bulk\ncommitter Bench <bench@example.invalid> 1600000000 +0000\n"
        << "data 5\nbulk\nfrom " << main_id << "\n";
    for (int file = 0; file < megabytes / 8; ++file) {
      out << "M 100644 inline bulk/" << file << ".bin\ndata " << (8 << 20) << "\n";
      for (int mib = 0; mib < 8; ++mib) {
        for (auto& word : block)
          word = bits();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * sizeof(block[0])));
      }
      out << "\n";
    }
    if (!out) die("cannot write the fast-import stream");
  }
  const double import_ms = time_ms([&] { fast_import(seed, stream); });
  fs::remove(stream);
  BenchHome::run({"git", "-C", old->string(), "reset", "-q", "--hard", "a-elder"});
  BenchHome::run({"git", "-C", fresh->string(), "reset", "-q", "--hard", "a-newcomer"});
  home.enable_sync(true);
  // The first sync pushes the whole history; the figures are of the commits after it.
  for (int i = 0; i < 2; ++i) {
    commit_or_die("elder", *old, i);
    commit_or_die("newcomer", *fresh, i);
  }
  // Each agent's rounds in a process of its own, whose children are only that agent's gits.
  auto rounds_in_host = [&](const std::string& agent) {
    const std::string out_path = (home.root() / ("rounds-" + agent)).string();
    std::string arg0 = "/proc/self/exe", arg1 = "host-commits", arg2 = agent,
                arg3 = std::to_string(rounds);
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t host = -1;
    if (::posix_spawn(&host, arg0.c_str(), &actions, nullptr, argv, environ) != 0) die("spawn");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    while (::waitpid(host, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the host failed");
    std::pair<double, long> figures;
    std::istringstream(read_file(out_path)) >> figures.first >> figures.second;
    return figures;
  };
  const auto [newcomer_ms, peak_newcomer] = rounds_in_host("newcomer");
  const auto [elder_ms, peak_elder] = rounds_in_host("elder");
  std::uint64_t pack_bytes = 0;
  for (const auto& item : fs::directory_iterator(seed / "objects" / "pack")) {
    pack_bytes += item.file_size();
  }
  std::printf(
      "history: %d commits on the branch, seed %.0f MiB (built in %.0f s): median %.2f ms per "
      "commit, against %.2f ms for a fresh branch of the same store (%.2fx); largest git %ld KiB "
      "resident, against %ld KiB\n",
      commits, static_cast<double>(pack_bytes) / (1 << 20), import_ms / 1000, elder_ms, newcomer_ms,
      elder_ms / newcomer_ms, peak_elder, peak_newcomer);
  return 0;
}

// The host of bench_history: `rounds` commits of the agent; prints their median in ms and the
// largest resident size of a git they ran, in KiB.
int host_commits(const std::string& agent, int rounds) {
  auto worktree = orv::ensure_worktree(agent);
  if (!worktree) die("ensure_worktree: " + worktree.error().debug());
  std::vector<double> costs;
  for (int i = 0; i < rounds; ++i)
    costs.push_back(time_ms([&] { commit_or_die(agent, *worktree, 100 + i); }));
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  std::printf("%.2f %ld\n", median(costs), usage.ru_maxrss);
  return 0;
}

// The host of bench_soak: commits for `agent` until `seconds` have passed; prints the number of
// commits, of failures and the slowest call in ms, and each failure on standard error.
int host_soak(const std::string& agent, int seconds) {
  auto worktree = orv::ensure_worktree(agent);
  if (!worktree) die("ensure_worktree: " + worktree.error().debug());
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  int commits = 0, failures = 0;
  double slowest = 0;
  for (int round = 0; Clock::now() < end; ++round) {
    write_file(*worktree / ("soak-" + std::to_string(round % 50) + ".md"),
               "round " + std::to_string(round) + "\n");
    bool ok = true;
    const double ms = time_ms([&] {
      auto r = orv::commit_agent_payload(agent, {"soak-" + std::to_string(round % 50) + ".md"},
                                         "soak " + std::to_string(round));
      if (!r) {
        ok = false;
        std::fprintf(stderr, "%s: %s\n", agent.c_str(), r.error().debug().c_str());
      }
    });
    slowest = std::max(slowest, ms);
    ok ? ++commits : ++failures;
  }
  std::printf("%d %d %.0f\n", commits, failures, slowest);
  return 0;
}

int bench_soak(int seconds, int agents) {
  BenchHome home;
  home.enable_sync(true);
  // git's own housekeeping thresholds, as a host has them.
  ::setenv("GIT_CONFIG_COUNT", "1", 1);
  ::setenv("GIT_CONFIG_KEY_0", "gc.auto", 1);
  ::setenv("GIT_CONFIG_VALUE_0", "6700", 1);
  std::vector<pid_t> hosts;
  std::vector<std::string> outputs;
  for (int a = 0; a < agents; ++a) {
    const std::string agent = "soak" + std::to_string(a);
    outputs.push_back((home.root() / ("soak-" + agent)).string());
    std::string arg0 = "/proc/self/exe", arg1 = "host-soak", arg2 = agent,
                arg3 = std::to_string(seconds);
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputs.back().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t host = -1;
    if (::posix_spawn(&host, arg0.c_str(), &actions, nullptr, argv, environ) != 0) die("spawn");
    posix_spawn_file_actions_destroy(&actions);
    hosts.push_back(host);
  }
  int commits = 0, failures = 0;
  double slowest = 0;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    int status = 0;
    while (::waitpid(hosts[i], &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a soak host failed");
    int c = 0, f = 0;
    double s = 0;
    std::istringstream(read_file(outputs[i])) >> c >> f >> s;
    commits += c;
    failures += f;
    slowest = std::max(slowest, s);
  }
  ::unsetenv("GIT_CONFIG_COUNT");
  std::printf("soak: %d agents for %d s: %d commits, %d failed, slowest call %.0f ms\n", agents,
              seconds, commits, failures, slowest);
  return failures == 0 ? 0 : 1;
}

long current_rss_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

int bench_memory(int rounds) {
  BenchHome home;
  home.enable_sync(true);
  auto worktree = orv::ensure_worktree("quill");
  if (!worktree) die("ensure_worktree: " + worktree.error().debug());
  std::vector<long> rss;
  for (int i = 0; i < rounds; ++i) {
    commit_or_die("quill", *worktree, i);
    rss.push_back(current_rss_kb());
  }
  const std::size_t window = std::min<std::size_t>(100, rss.size() / 2);
  auto average = [&](std::size_t from) {
    long sum = 0;
    for (std::size_t i = from; i < from + window; ++i)
      sum += rss[i];
    return static_cast<double>(sum) / static_cast<double>(window);
  };
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "memory: %d commits: resident %.0f KiB over the first %zu, %.0f KiB over the last "
      "%zu (growth %+.0f KiB), peak %ld KiB\n",
      rounds, average(0), window, average(rss.size() - window), window,
      average(rss.size() - window) - average(0), usage.ru_maxrss);
  return 0;
}

int bench_rss(std::vector<std::string> argv) {
  orv::platform::ProcessSpec request;
  request.program = argv.at(0);
  request.args.assign(argv.begin() + 1, argv.end());
  request.out = orv::platform::Capture::kDiscard;
  request.err = orv::platform::Capture::kDiscard;
  auto r = orv::platform::run_process(request);
  if (!r) die("cannot run " + argv.at(0));
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  std::printf("rss: %s exited %d, peak resident %ld KiB (largest child, git included)\n",
              argv.at(0).c_str(), r->exit_code, usage.ru_maxrss);
  return r->exit_code;
}

// The live processes whose environment holds `entry`.
std::vector<pid_t> processes_with_entry(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator("/proc", ec)) {
    const std::string name = item.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = read_file(item.path() / "environ");  // a zombie's is empty
    std::size_t at = 0;
    while (at < environment.size()) {
      std::size_t stop = environment.find('\0', at);
      if (stop == std::string::npos) stop = environment.size();
      if (environment.compare(at, stop - at, entry) == 0) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      at = stop + 1;
    }
  }
  return found;
}

// The host of bench_hostkill: one fetch, which hangs.
int host_fetch(const std::string& repository, const std::string& url) {
  auto r = orv::run_git({"-C", repository, "fetch", url, "main"}, std::nullopt,
                        std::chrono::seconds(30));
  return r ? 0 : 1;
}

int bench_hostkill(int rounds, const char* self) {
  BenchHome home;
  orv::testing::SilentServer server;
  if (server.port() < 0) die("cannot listen on 127.0.0.1");
  const fs::path repository = home.root() / "repository";
  BenchHome::run({"git", "init", "-q", repository.string()});
  // Over HTTP git runs a helper of its own (git-remote-http), so the run is a group of two.
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/r.git";
  std::vector<double> until_clean;
  for (int round = 0; round < rounds; ++round) {
    const std::string marker =
        "ORV_BENCH_RUN=" + std::to_string(::getpid()) + "-" + std::to_string(round);
    ::setenv("ORV_BENCH_RUN", marker.substr(marker.find('=') + 1).c_str(), 1);
    std::string arg0 = self, arg1 = "host-fetch", arg2 = repository.string(), arg3 = url;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
    const int before = server.accepted();
    pid_t host = -1;
    if (::posix_spawn(&host, self, nullptr, nullptr, argv, environ) != 0) die("spawn");
    ::unsetenv("ORV_BENCH_RUN");
    if (!server.wait_for_connection(std::chrono::seconds(20), before)) die("no connection");
    const auto killed = Clock::now();
    ::kill(host, SIGKILL);
    int status = 0;
    while (::waitpid(host, &status, 0) < 0) {
    }
    while (!processes_with_entry(marker).empty()) {
      if (Clock::now() - killed > std::chrono::seconds(60)) die("the run outlived its host");
    }
    until_clean.push_back(Millis(Clock::now() - killed).count());
  }
  std::printf(
      "hostkill: %d hosts killed during a hung fetch over HTTP: no process of the run left "
      "after median %.1f ms, max %.1f ms (limit 30 s, grace 100 ms)\n",
      rounds, median(until_clean), maximum(until_clean));
  return 0;
}

// The host of bench_adopted: prints the median of `rounds` runs back to back and of runs 300 ms
// apart (more than kAdoptedIdleLimit), in microseconds.
int host_runs(int rounds, bool subreaper) {
  if (subreaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die("PR_SET_CHILD_SUBREAPER");
  const std::vector<std::string> args{"--version"};
  auto once = [&] {
    if (!orv::run_git(args, std::nullopt, std::chrono::seconds(5))) die("run_git failed");
  };
  for (int i = 0; i < 20; ++i)
    once();
  std::vector<double> close, apart;
  for (int i = 0; i < rounds; ++i)
    close.push_back(time_ms(once) * 1000);
  for (int i = 0; i < 10; ++i) {
    ::usleep(300'000);
    apart.push_back(time_ms(once) * 1000);
  }
  std::printf("%.0f %.0f\n", median(close), median(apart));
  return 0;
}

int bench_adopted(int rounds, const char* self) {
  std::vector<double> close[2], apart[2];
  for (int round = 0; round < 3; ++round) {
    for (int subreaper = 0; subreaper < 2; ++subreaper) {
      const std::string out_path =
          (fs::temp_directory_path() / ("orv-bench-adopted-" + std::to_string(::getpid())))
              .string();
      std::string arg0 = self, arg1 = "host-runs", arg2 = std::to_string(rounds),
                  arg3 = std::to_string(subreaper);
      char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
      pid_t host = -1;
      if (::posix_spawn(&host, self, &actions, nullptr, argv, environ) != 0) die("spawn");
      posix_spawn_file_actions_destroy(&actions);
      int status = 0;
      while (::waitpid(host, &status, 0) < 0) {
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the host failed");
      double c = 0, a = 0;
      std::istringstream(read_file(out_path)) >> c >> a;
      fs::remove(out_path);
      close[subreaper].push_back(c);
      apart[subreaper].push_back(a);
    }
  }
  std::printf(
      "adopted: run_git back to back median %.0f us in a subreaper host, %.0f us in an ordinary "
      "one; 300 ms apart %.0f us and %.0f us (a supervisor started for each run in the "
      "subreaper host)\n",
      median(close[1]), median(close[0]), median(apart[1]), median(apart[0]));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr,
                 "usage: orv_bench "
                 "commit|durable|payload|runner|timeout|scale|files|housekeeping|history|soak|"
                 "memory|hostkill|adopted [N] | rss "
                 "PROGRAM...\n");
    return 2;
  }
  const std::string mode = args[0];
  auto count = [&](int fallback) {
    return args.size() > 1 ? std::atoi(args[1].c_str()) : fallback;
  };
  try {
    if (mode == "commit") return bench_commit(count(40));
    if (mode == "durable") return bench_durable(count(30));
    if (mode == "payload") return bench_payload(count(6));
    if (mode == "runner") return bench_runner(count(500));
    if (mode == "timeout") return bench_timeout(count(25));
    if (mode == "scale") return bench_scale(count(15));
    if (mode == "memory") return bench_memory(count(1000));
    if (mode == "housekeeping") return bench_housekeeping(count(3));
    if (mode == "history") {
      return bench_history(count(15), args.size() > 2 ? std::atoi(args[2].c_str()) : 100000,
                           args.size() > 3 ? std::atoi(args[3].c_str()) : 1024);
    }
    if (mode == "files") {
      return bench_files(count(15), args.size() > 2 ? std::atoi(args[2].c_str()) : 10000);
    }
    if (mode == "hostkill") return bench_hostkill(count(10), "/proc/self/exe");
    if (mode == "adopted") return bench_adopted(count(200), "/proc/self/exe");
    if (mode == "host-runs" && args.size() == 3) {
      return host_runs(std::atoi(args[1].c_str()), args[2] == "1");
    }
    if (mode == "soak") {
      return bench_soak(count(600), args.size() > 2 ? std::atoi(args[2].c_str()) : 4);
    }
    if (mode == "host-soak" && args.size() == 3) {
      return host_soak(args[1], std::atoi(args[2].c_str()));
    }
    if (mode == "host-commits" && args.size() == 3) {
      return host_commits(args[1], std::atoi(args[2].c_str()));
    }
    if (mode == "host-fetch" && args.size() == 3) return host_fetch(args[1], args[2]);
    if (mode == "rss" && args.size() > 1) return bench_rss({args.begin() + 1, args.end()});
  } catch (const orv::FatalError& e) {
    die(e.what());
  }
  std::fprintf(stderr, "orv_bench: unknown mode %s\n", mode.c_str());
  return 2;
}
