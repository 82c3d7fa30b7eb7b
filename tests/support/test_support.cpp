/*
 * Builds surroundings for tests and takes them down by object lifetime: scratch directories,
 * environment variables, the current directory, fake programs on PATH and a process that holds a
 * file open. The fake:: functions run nothing; they encode steps as text, which reaches the helper
 * program either as command-line words (helper_request) or as lines of a rules file beside its
 * copy (FakeProgram). Commands go through run_command, and git() adds a check of the exit code.
 * Environment, current directory and lock cap belong to the whole process, so objects that change
 * the same one must end in reverse order of creation.
 */
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/durability.hpp"
#include "common/limits.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process_probe.hpp"

#ifdef _WIN32
#include "platform/windows_support.hpp"
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace orv::testing {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char kPathSeparator = ';';
constexpr std::string_view kProgramSuffix = ".exe";
#else
constexpr char kPathSeparator = ':';
constexpr std::string_view kProgramSuffix = "";
#endif

// Paths named at build time are absolute on the build machine. Under Wine a path without a
// drive is taken on the current drive, which the tests start on; resolved once, before any
// test changes its current directory.
fs::path resolved_at_start(const char* built_path) {
  return fs::absolute(platform::path_from_utf8(built_path));
}

// Backslashes, line breaks and bytes that are not printable ASCII escaped, so that any bytes
// survive a command line and a line of a file (the helper program undoes it).
std::string escaped(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Read as unsigned char, so that a byte from 0x80 up stays positive and both halves index kHex
  // within 0 to 15. A line feed (0x0a) becomes \x0a and byte 0xC3 becomes \xc3; there are two
  // digits each time, so a digit that follows in the text is not taken for part of the escape.
  for (unsigned char c : value) {
    if (c == '\\') {
      text += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 0xF];
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

// One action word of the helper program: the verb, then ':' and the value when there is one.
std::string action(std::string_view verb, std::string_view value = {}) {
  // An empty value and no value give the same word: out("") is just "out".
  if (value.empty()) return std::string(verb);
  return std::string(verb) + ":" + escaped(value);
}

// An action of two values, each escaped, a tab between them (escaped() never writes one).
std::string action(std::string_view verb, std::string_view first, std::string_view second) {
  // Here the ':' and the tab stay even when a value is empty, so writing an empty file is still
  // "write:", the path and a tab. A tab inside a value is written as \x09 and cannot be mistaken
  // for the separator.
  return std::string(verb) + ":" + escaped(first) + "\t" + escaped(second);
}

std::string milliseconds(std::chrono::milliseconds time) {
  return std::to_string(time.count());
}

}  // namespace

TempDir::TempDir() {
  std::random_device rd;
  auto base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("orv-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // False when the name is taken and also on an error, since ec keeps it from throwing; either
    // way another random name is tried, and only after 100 failures does the constructor throw.
    if (fs::create_directory(candidate, ec)) {
      // Canonical, so that paths compare equal to what git reports.
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken permissions from the directory itself, which would stop its entries from
  // being removed. Only this top directory is treated, not those below it.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // On Windows a process that has just been ended may still hold a file for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Up to 50 tries with 20 ms between them, about a second; after that the directory is left
    // behind silently, since a destructor must not throw.
    fs::remove_all(path_, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Read before the change. An empty previous_ means the variable was not set, and the destructor
  // then removes it instead of setting it to an empty text.
  if (auto old = platform::get_env(name_)) previous_ = std::move(*old);
  std::error_code ec = value ? platform::set_env(name_, *value) : platform::remove_env(name_);
  if (ec) throw std::runtime_error("cannot change " + name_ + ": " + ec.message());
}

ScopedEnv::~ScopedEnv() {
  (void)(previous_ ? platform::set_env(name_, *previous_) : platform::remove_env(name_));
}

// The order matters: the config file and the variables come before the first git call, so that
// init names the branch main and commit finds an identity. The current directory changes last,
// because init is what creates the project directory. Members end in reverse order, so the process
// leaves the directory and the variables are restored before dir_ is removed.
IsolatedHome::IsolatedHome() {
  auto config = dir_ / "gitconfig";
  write_file(config,
             "[user]\n\tname = Test\n\temail = test@example.invalid\n"
             "[init]\n\tdefaultBranch = main\n");
  // Only named here, not created: code under test starts with a home directory that does not exist
  // yet.
  home_.emplace("ORV_HOME", path_text(dir_ / "home"));
  global_config_.emplace("GIT_CONFIG_GLOBAL", path_text(config));
  no_system_.emplace("GIT_CONFIG_NOSYSTEM", "1");
  git({"init", "-q", path_text(project())});
  git({"-C", path_text(project()), "commit", "-q", "--allow-empty", "-m", "project start"});
  cwd_.emplace(project());
}

ScopedCurrentDir::ScopedCurrentDir(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  // Throws when dir does not exist. The change holds for every thread, so relative paths used
  // elsewhere in the process move with it.
  std::filesystem::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

namespace fake {
std::string out(std::string_view bytes) {
  return action("out", bytes);
}
std::string err(std::string_view bytes) {
  return action("err", bytes);
}
std::string print_args() {
  return action("args");
}
std::string print_env(std::string_view name) {
  return action("env", name);
}
std::string print_env(std::string_view name, std::string_view when_unset) {
  return action("env", name, when_unset);
}
std::string output_to(const fs::path& file) {
  return action("to", path_text(file));
}
std::string print_cwd() {
  return action("cwd");
}
std::string print_stdin_kind() {
  return action("stdin-kind");
}
std::string count_stdin() {
  return action("count-stdin");
}
std::string cat() {
  return action("cat");
}
std::string drain_stdin() {
  return action("drain-stdin");
}
std::string spew(std::size_t bytes) {
  return action("spew", std::to_string(bytes));
}
std::string grandchild(std::chrono::milliseconds life) {
  return action("grandchild", milliseconds(life));
}
std::string pids(const fs::path& file) {
  return action("pids", path_text(file));
}
std::string sleep(std::chrono::milliseconds time) {
  return action("sleep", milliseconds(time));
}
std::string write_file(const fs::path& file, std::string_view bytes) {
  return action("write", path_text(file), bytes);
}
std::string wait_for(const fs::path& file) {
  return action("wait-for", path_text(file));
}
std::string log_args(const fs::path& file) {
  return action("log", path_text(file));
}
std::string run(const fs::path& program) {
  return action("run", path_text(program));
}
std::string run_real_git() {
  // real_git() is looked up while the rule is being built, thus before the FakeProgram that takes
  // the rule changes PATH.
  return run(platform::path_from_utf8(real_git()));
}
std::string call_real_git() {
  return action("call", real_git());
}
std::string exit_with(int code) {
  return action("exit", std::to_string(code));
}
std::string try_run(const fs::path& program) {
  return action("try", path_text(program));
}
std::string try_real_git() {
  return try_run(platform::path_from_utf8(real_git()));
}
std::string count(const fs::path& file) {
  return action("count", path_text(file));
}
std::string stop_at(int n, const fs::path& file) {
  // The number comes first, so the first ':' after the verb ends it even when the path has a colon
  // of its own: stop-at:2:C:\x, before escaping.
  return action("stop-at", std::to_string(n) + ":" + path_text(file));
}
std::string err_arg_after(std::string_view arg) {
  return action("err-arg-after", arg);
}
std::string touch(const fs::path& file) {
  return action("touch", path_text(file));
}
std::string remove(const fs::path& file) {
  return action("remove", path_text(file));
}
std::string if_exists(const fs::path& file) {
  return action("if-exists", path_text(file));
}
std::string if_missing(const fs::path& file) {
  return action("if-missing", path_text(file));
}
std::string hold(const fs::path& path) {
  return action("hold", path_text(path));
}
std::string copy_file(const fs::path& from, const fs::path& to) {
  // Joined first and then escaped as one value, so the tab arrives as \x09, unlike the bare tab of
  // the two-value action().
  return action("copy", path_text(from) + "\t" + path_text(to));
}
std::string once(const fs::path& marker) {
  return action("once", path_text(marker));
}
std::string command(const fs::path& program, const std::vector<std::string>& args) {
  // Program and arguments become one value with tabs between them, escaped as a whole. A tab
  // within an argument would look just like a separator.
  std::string words = path_text(program);
  for (const auto& arg : args)
    words += "\t" + arg;
  return action("command", words);
}
std::string term_stamp(const fs::path& file) {
  return action("term-stamp", path_text(file));
}
std::vector<std::string> hang_with_grandchild(const fs::path& pid_file) {
  using namespace std::chrono_literals;
  // The grandchild must exist before pids can write its id, and the file is written before
  // "started" is printed, so a test that has read "started" can read both ids.
  return {grandchild(300s), pids(pid_file), out("started\n"), sleep(300s)};
}
}  // namespace fake

FakeProgram::FakeProgram(std::string_view name, std::vector<FakeRule> rules) {
  fs::path program = dir_ / name;
  // Appended to the file name without a separator: git becomes git.exe on Windows and stays git
  // elsewhere.
  program += platform::path_from_utf8(kProgramSuffix);
  fs::copy_file(helper_program(), program);
  std::string text;
  for (const auto& rule : rules) {
    // One item to a line, and "always" or "when" opens a new rule. The rule for "worktree add"
    // with out("x") gives the lines "when worktree add" and "out:x".
    text += rule.when.empty() ? "always\n" : "when " + escaped(rule.when) + "\n";
    for (const auto& arg : rule.also)
      text += "also " + escaped(arg) + "\n";
    for (const auto& name : rule.unset)
      text += "unset " + escaped(name) + "\n";
    // Not escaped again: the fake:: functions have done so already, which also keeps each action
    // on a single line.
    for (const auto& step : rule.actions)
      text += step + "\n";
  }
  // Named after the program without its suffix, so git.exe goes with git.fake.
  write_file(dir_ / (std::string(name) + ".fake"), text);
  const std::string old_path = platform::get_env("PATH").value_or("");
  // No separator after the directory when PATH was empty or unset: on POSIX an empty entry means
  // the current directory. path_ is declared after dir_, so PATH is restored before the directory
  // goes.
  path_.emplace("PATH",
                path_text(dir_.path()) + (old_path.empty() ? "" : kPathSeparator + old_path));
}

#ifndef _WIN32
FakeProgram::FakeProgram(std::string_view name, std::string_view shell_body) {
  auto script = dir_ / name;
  write_file(script, "#!/bin/sh\n" + std::string(shell_body));
  fs::permissions(script, fs::perms::owner_all);
  const std::string old_path = platform::get_env("PATH").value_or("");
  // Must come before PATH changes: if this is the first call of real_git(), a search afterwards
  // would find this very script and $REAL_GIT would call itself.
  real_git_.emplace("REAL_GIT", real_git());
  path_.emplace("PATH", path_text(dir_.path()) + (old_path.empty() ? "" : ":" + old_path));
}
#endif

// Under Wine the script path has to be absolute, since git runs with -C and would take a relative
// one from the scratch repository.
void make_executable_for_git(const fs::path& script) {
#ifdef _WIN32
  if (!running_under_wine()) return;
  // Checked out of a scratch repository with mode 100755, over itself.
  TempDir scratch;
  const std::string repo = path_text(scratch.path());
  git({"init", "-q", repo});
  // Stores the content and prints its id; git() trims the line end, so the id can go straight into
  // the next command.
  const std::string blob = git({"-C", repo, "hash-object", "-w", path_text(script)});
  const std::string name = path_text(script.filename());
  // Enters the blob in the index with its mode, without needing a file of that name in the scratch
  // work tree.
  git({"-C", repo, "update-index", "--add", "--cacheinfo", "100755," + blob + "," + name});
  // -f because the script exists already. The prefix is put before the name as plain text, hence
  // the slash at its end.
  git({"-C", repo, "checkout-index", "-f", "--prefix=" + path_text(script.parent_path()) + "/",
       name});
#else
  fs::permissions(script, fs::perms::owner_all);
#endif
}

const fs::path& helper_program() {
  static const fs::path path = resolved_at_start(ORV_TEST_HELPER_EXE);
  return path;
}

platform::ProcessSpec helper_request(std::vector<std::string> actions,
                                     std::vector<std::string> args) {
  platform::ProcessSpec request;
  request.program = path_text(helper_program());
  request.args = std::move(actions);
  if (!args.empty()) {
    // Divides actions from invocation arguments: {exit_with(3)} with {"a"} runs the helper with
    // "exit:3 -- a". Without arguments it is left out.
    request.args.push_back("--");
    request.args.insert(request.args.end(), args.begin(), args.end());
  }
  return request;
}

platform::ProcessSpec library_host_request(std::vector<std::string> args) {
  static const fs::path host = resolved_at_start(ORV_LIBRARY_HOST_EXE);
  platform::ProcessSpec request;
  request.program = path_text(host);
  request.args = std::move(args);
  return request;
}

CommandResult run_command(const std::vector<std::string>& argv, std::optional<std::string> input) {
  platform::ProcessSpec request;
  // at() throws on an empty argv, before begin() + 1 below would step past its end.
  request.program = argv.at(0);
  request.args.assign(argv.begin() + 1, argv.end());
  request.input = std::move(input);
  auto run = platform::run_process(request);
  CommandResult result;
  if (!run) {
    ADD_FAILURE() << "cannot run " << argv.at(0) << ": " << run.error().error.message();
    // exit_code is still -1 here, so a caller that expects 0 fails as well.
    return result;
  }
  result.exit_code = run->exit_code;
  result.out = std::move(run->out);
  result.err = std::move(run->err);
  return result;
}

std::string git(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_command(argv);
  std::string joined;
  for (const auto& a : args)
    joined += " " + a;
  // Marks the test as failed but does not stop it; the caller goes on with whatever output there
  // was.
  EXPECT_EQ(result.exit_code, 0) << "git" << joined << " failed (" << result.exit_code
                                 << "): " << result.err;
  // Takes off all line ends at the end, not just one, and carriage returns too: "main\r\n" gives
  // "main". Blanks stay.
  while (!result.out.empty() && (result.out.back() == '\n' || result.out.back() == '\r')) {
    result.out.pop_back();
  }
  return result.out;
}

bool save_enabled_sync(const std::string& url) {
  SyncSettings record;
  record.state = SyncState::Enabled;
  record.remote_url = url;
  return static_cast<bool>(save_sync_settings(record));
}

std::string read_file(const fs::path& path) {
  // Binary, so that line ends come back as they are on Windows too. A file that cannot be opened
  // gives an empty text, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  // Replaces the whole content. Missing parent directories are not made: the stream then fails to
  // open and the check below throws.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path_text(path));
}

std::string path_text(const fs::path& path) {
  return platform::path_to_utf8_lossy(path);
}

std::string git_config_path(const fs::path& path) {
  std::string text = git_path_string(path);
  // "Z:/home/x" becomes "/home/x"; a bare "Z:" is left alone.
  if (running_under_wine() && text.size() > 2 && text[1] == ':') text.erase(0, 2);
  return text;
}

const std::string& real_git() {
  // Searched once, on the first call; later changes of PATH have no effect. That first call
  // therefore has to happen while no fake git is on PATH.
  static const std::string path = [] {
    std::stringstream dirs(platform::get_env("PATH").value_or(""));
    std::string dir;
    while (std::getline(dirs, dir, kPathSeparator)) {
      if (dir.empty()) continue;
      fs::path candidate = platform::path_from_utf8(dir) / "git";
      candidate += platform::path_from_utf8(kProgramSuffix);
      if (fs::is_regular_file(candidate)) return path_text(candidate);
    }
    // Nothing found: the bare name is left for whoever starts it to look up.
    return std::string("git");
  }();
  return path;
}

bool process_alive(long pid) {
  return platform::process_running(pid);
}

// 300 looks with 10 ms between them, about three seconds.
bool process_gone_soon(long pid) {
  for (int i = 0; i < 300; ++i) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// skip marks that the next word belongs to -C or -c and is passed over. The loop only reads "$@"
// and never shifts. Any other word ends it, even an option: "--version" would itself become $cmd.
std::string git_command_sh() {
  return "cmd=''; skip=''\n"
         "for arg in \"$@\"; do\n"
         "  if [ -n \"$skip\" ]; then skip=''; continue; fi\n"
         "  case \"$arg\" in -C|-c) skip=1 ;; *) cmd=$arg; break ;; esac\n"
         "done\n";
}

// Drops pairs from the front only and stops at the first that is something else: "-c
// core.fsync=all -C /w status" leaves "-C /w status", while "-c gc.auto=0" in front would keep
// everything after it.
std::string without_durable_settings_sh() {
  return "while [ \"$1\" = -c ] && case \"$2\" in core.fsync=*|core.fsyncMethod=*) true;; "
         "*) false;; esac; do shift 2; done\n";
}

void push_from_another_clone(const std::filesystem::path& remote, const std::string& branch,
                             const std::filesystem::path& clone, const std::string& name,
                             const std::optional<std::string>& content,
                             const std::string& message) {
  const std::string c = path_text(clone);
  if (!std::filesystem::exists(clone)) {
    git({"clone", "-q", "-b", branch, path_text(remote), c});
  } else {
    // Brings in what others have pushed since the last call; without it the push below would be
    // refused as not a fast-forward.
    git({"-C", c, "pull", "-q", "--rebase", "origin", branch});
  }
  // An empty text is content too and commits an empty file; only nullopt deletes. Content equal to
  // what is committed leaves nothing to commit, so git() fails the test.
  if (content) {
    const fs::path file = clone / platform::path_from_utf8(name);
    // For names such as "a/b.txt"; for a plain name the parent is the clone itself.
    fs::create_directories(file.parent_path());
    write_file(file, *content);
    git({"-C", c, "add", "--", name});
  } else {
    git({"-C", c, "rm", "-q", "--", name});
  }
  git({"-C", c, "commit", "-q", "-m", message});
  git({"-C", c, "push", "-q", "origin", branch});
}

HeldOpen::HeldOpen(const fs::path& path) {
  const fs::path held = signals_ / "held", release = signals_ / "release";
  // Opens path first and only then creates "held", so that file proves the hold is in place. The
  // helper keeps the file open until "release" appears.
  auto request = helper_request({fake::hold(path), fake::touch(held), fake::wait_for(release)});
  // run_process returns only when the helper has ended, so it needs a thread. The request is
  // captured by copy because the thread outlives this constructor.
  holder_ = std::thread([request] { (void)platform::run_process(request); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The assignment records the last look. After 30 seconds held_ stays false and nothing is
  // thrown, so a test has to check held().
  while (!(held_ = fs::exists(held)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

HeldOpen::~HeldOpen() {
  release();
}

void HeldOpen::release() {
  // Makes a second call do nothing, as when the destructor follows an explicit release().
  if (!holder_.joinable()) return;
  // Before the join: the helper waits for this file, and the thread waits for the helper.
  write_file(signals_ / "release", "");
  holder_.join();
}

ShortLockWaits::ShortLockWaits(std::chrono::nanoseconds cap) {
  limits::lock_wait_cap() = cap.count();
}

ShortLockWaits::~ShortLockWaits() {
  // Sets the largest value, not the one found at construction, so the end of one object also lifts
  // the cap of another still alive.
  limits::lock_wait_cap() = std::chrono::nanoseconds::max().count();
}

#ifdef _WIN32
void kill_process(long pid) {
  platform::win::Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  // ASSERT_TRUE leaves this function only; the test that called it goes on.
  ASSERT_TRUE(process.valid()) << "cannot open process " << pid;
  EXPECT_TRUE(::TerminateProcess(process.get(), 137)) << ::GetLastError();
}

std::size_t open_handle_count() {
  DWORD count = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &count);
  return count;
}
#else
void kill_process(long pid) {
  // pid must be above zero: 0 would signal the test's own process group, and -1 every process it
  // may signal.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0) << "cannot kill " << pid;
}

std::size_t open_handle_count() {
  std::size_t n = 0;
  // The iterator's own descriptor on the directory is counted too. Both sides of a
  // before-and-after comparison include it, so the difference is right.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}
#endif

std::string library_git_settings_logged() {
  std::string logged;
  for (const auto& [key, value] : detail::durable_git_settings())
    logged += "-c " + key + "=" + value + " ";
#ifdef _WIN32
  logged += "-c core.longpaths=true ";
#endif
  return logged;
}

bool running_under_wine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and that of Windows does not.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

const std::vector<std::string>& invalid_agent_ids() {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes: without it "a\0b" would end at the zero and be "a", and
  // "\0" would repeat the empty id. "caf\xC3\xA9" is valid UTF-8 and "\xFF" is not; "quill\n"
  // catches a check that overlooks a line feed at the end.
  static const std::vector<std::string> ids = {
      "",      ".",   "..",          "../x", "x/..", "/",  "a/b",   "/abs",    "a\\b", "..\\x",
      "a\0b"s, "\0"s, "caf\xC3\xA9", "\xFF", "a b",  " ",  " a",    "a\n",     "a\tb", "a.b",
      "a:b",   "a*",  "$(id)",       "`id`", "a;b",  "~x", "a@{1}", "quill\n",
  };
  return ids;
}

std::optional<int> descriptors_open_on(const fs::path& path) {
#ifdef __linux__
  std::error_code ec;
  // The links under /proc/self/fd give resolved absolute paths, so path has to be resolved too
  // before they can match.
  const fs::path target = fs::canonical(path, ec);
  // A file that does not exist yet counts as 0, not as nullopt, so wait_for_descriptors_on keeps
  // waiting for it to appear.
  if (ec) return 0;
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code unreadable;
    // A descriptor closed since it was listed gives an empty path, which does not match.
    if (fs::read_symlink(entry.path(), unreadable) == target) ++count;
  }
  return count;
#else
  (void)path;
  return std::nullopt;
#endif
}

bool wait_for_descriptors_on(const fs::path& path, int count,
                             std::chrono::steady_clock::duration patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const auto open = descriptors_open_on(path);
    if (!open) return false;
    // More than count is enough as well. The look comes before the deadline check, so there is one
    // look even with no patience at all.
    if (*open >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace orv::testing
