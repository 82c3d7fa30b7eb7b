// orv_test_helper: the stand-in program of the tests, built for every platform, so that one test
// source can make a child or a fake git hang, fail, print bad bytes or start a grandchild on
// POSIX and on Windows alike (no shell there).
//
// Run under its own name, it performs the actions given as its arguments, in order, up to a
// "--"; the words after "--" are its invocation arguments (what `args` writes). Copied to another
// name beside a file of the same stem ending in ".fake" (git.exe and git.fake, or git and
// git.fake), it is a fake program: the file holds its rules, and all of its arguments are
// invocation arguments. Tests do not write either form by hand: test_support.hpp has FakeProgram
// and the fake:: action builders.
//
// A ".fake" file holds one entry per line. "when ARG" starts a rule that applies when ARG is one
// of the invocation arguments ("when ARG1 ARG2 ..." when those follow each other, in that
// order: "when worktree add"), "always" one that always applies. Lines right after it narrow
// it: "also ARG" (ARG must be an invocation argument too), "unset NAME" (the environment
// variable NAME must not be set). Any other line is an action of the current rule. The first
// rule that applies runs; when none does, the program exits with 0. A rule may give way
// part-way (if-exists, if-missing): the next rule that applies runs then.
//
// Actions (TEXT may hold the escapes \\ \n \r \t \xHH; where an action takes two values, a
// tab that is not escaped separates them):
//   out:TEXT, err:TEXT  write TEXT to standard output / standard error
//   to:FILE             from now on, what the actions write to standard output is appended to
//                       FILE instead
//   args                write each invocation argument as [argument]
//   env:NAME            write the variable's value (nothing when it is not set)
//   env:NAME<tab>TEXT   the same, TEXT when it is not set
//   cwd                 write the current directory
//   stdin-kind          write "piped" when standard input is a pipe, else "null"
//   count-stdin         read standard input to its end and write the number of bytes
//   drain-stdin         read standard input to its end
//   cat                 copy standard input to standard output
//   spew:N              N bytes 'o' on standard output and N 'e' on standard error, interleaved
//   grandchild:MS       start a copy of this program that holds our standard streams for MS ms
//   pids:FILE           append "<grandchild pid> <own pid>\n" to FILE (0 for no grandchild)
//   log:FILE            append the invocation arguments, joined by spaces, and "\n" to FILE
//   sleep:MS            sleep
//   write:FILE<tab>TEXT replace FILE's content with TEXT (creating it), then go on: a file that
//                       appears while git runs (a lock git takes, a writer racing it)
//   run:PATH            run PATH with the invocation arguments, our standard streams and our
//                       environment, then exit with its exit code
//   call:PATH           the same, but go on with the next action when it exits with 0
//   try:PATH            the same, but go on with the next action whatever its exit code, which
//                       becomes the program's exit code when the actions end
//   exit:N              exit with N
//   err-arg-after:ARG   write to standard error the invocation argument that follows the first
//                       one equal to ARG (nothing when there is none)
//   touch:FILE          create FILE empty, or empty it
//   remove:FILE         remove FILE when it exists
//   wait-for:FILE       wait until FILE exists (exit with 124 after five minutes)
//   if-exists:FILE, if-missing:FILE
//                       go on when FILE exists / does not exist; otherwise the rest of this rule
//                       is passed over and the next rule that applies runs (what was done
//                       before stays done): steps between git's steps, or a call that behaves
//                       differently the first time
//   hold:FILE           open FILE (a file or a directory) and keep it open until the program
//                       ends; on Windows without delete sharing, as an editor or a scanner may:
//                       it can be read and written, but neither renamed nor removed meanwhile.
//                       On POSIX an open descriptor, which prevents nothing
//   copy:FROM\tTO       copy the file FROM over TO (nothing when FROM is missing)
//   once:FILE           create FILE; when it was there already, skip the next action
//   command:PROGRAM\tARG\t...  run PROGRAM with those arguments (not the invocation's), the
//                       null device as input and our standard error as both of its outputs; go
//                       on with the next action when it exits with 0, else exit with its code
//   count:FILE          add one to the number in FILE (none: 0) and write it back; the new number
//                       is this invocation's number, for stop-at (invocations that follow each
//                       other, as one host's git runs do, get 1, 2, 3, ...)
//   stop-at:N:FILE      when this invocation's number is N: write our process id and "\n" to FILE
//                       (through a temporary name, so that FILE appears whole) and wait for five
//                       minutes, for the test to end us or our parent there; otherwise nothing
//   term-stamp:FILE     POSIX: from now on SIGTERM does not end the program; each one that
//                       arrives writes the CLOCK_MONOTONIC time of its arrival, in nanoseconds
//                       and a newline, to FILE (created empty here, so that a test can wait for
//                       it to know the handler is in place)
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "platform/windows_spawn.hpp"
#include "platform/windows_support.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;

// The first argument of the grandchild: actions follow, whatever lies beside the program.
constexpr std::string_view kActionsFlag = "--actions";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "orv_test_helper: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(125);
}

void write(std::FILE* stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

std::string unescape(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
      continue;
    }
    const char kind = text[++i];
    if (kind == 'n') {
      bytes += '\n';
    } else if (kind == 'r') {
      bytes += '\r';
    } else if (kind == 't') {
      bytes += '\t';
    } else if (kind == 'x' && i + 2 < text.size()) {
      bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      bytes += kind;
    }
  }
  return bytes;
}

long number(std::string_view text) {
  try {
    return std::stol(std::string(text));
  } catch (const std::exception&) {
    die("not a number: " + std::string(text));
  }
}

std::string read_standard_input() {
  std::string bytes;
  char buffer[64 * 1024];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
    bytes.append(buffer, n);
  }
  return bytes;
}

// ---- What differs between the platforms -------------------------------------------------------

#ifdef _WIN32
using ProcessId = unsigned long;

std::vector<std::string> arguments(int, char**) {
  // The C runtime's argv went through the ANSI code page; the wide command line did not.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) {
    args.push_back(orv::platform::win::wide_to_utf8(wide[i], orv::platform::win::Conversion::kLossy)
                       .value_or(std::string()));
  }
  ::LocalFree(wide);
  return args;
}

fs::path own_program() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return fs::path(path);
}

ProcessId own_id() {
  return ::GetCurrentProcessId();
}

void binary_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool standard_input_is_a_pipe() {
  return ::GetFileType(::GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_PIPE;
}

// Starts the program with our standard streams (or, `aside`, the null device as input and our
// standard error as both outputs); gives its process handle and id.
std::pair<HANDLE, ProcessId> start(const fs::path& program, const std::vector<std::string>& args,
                                   bool aside = false) {
  using orv::platform::win::Conversion;
  using orv::platform::win::utf8_to_wide;
  std::vector<std::u16string> wide_args;
  for (const auto& arg : args) {
    auto wide = utf8_to_wide(arg, Conversion::kLossy).value_or(std::wstring());
    wide_args.emplace_back(wide.begin(), wide.end());
  }
  const std::wstring& name = program.native();
  auto line = orv::platform::windows::build_command_line(std::u16string(name.begin(), name.end()),
                                                         wide_args);
  if (!line) die("cannot quote the command line");
  std::wstring command_line(line->begin(), line->end());

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  HANDLE null_input = nullptr;
  if (aside) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    null_input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    startup.hStdInput = null_input;
    startup.hStdOutput = startup.hStdError;
  }
  // Our standard handles are inheritable copies of what our parent gave us.
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(name.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &info)) {
    if (null_input != nullptr) ::CloseHandle(null_input);
    die("cannot start " + orv::platform::path_to_utf8_lossy(program) + ": error " +
        std::to_string(::GetLastError()));
  }
  if (null_input != nullptr) ::CloseHandle(null_input);
  ::CloseHandle(info.hThread);
  return {info.hProcess, info.dwProcessId};
}

int run_to_end(const fs::path& program, const std::vector<std::string>& args, bool aside = false) {
  auto [process, id] = start(program, args, aside);
  (void)id;
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  return static_cast<int>(code);
}

ProcessId start_detached(const fs::path& program, const std::vector<std::string>& args) {
  auto [process, id] = start(program, args);
  ::CloseHandle(process);
  return id;
}

// Reading and writing shared, deleting not: while the handle is open, the file (or directory) can
// be neither deleted nor renamed over, as when an editor or a virus scanner has it open. Backup
// semantics open directories too, which are held for reading only. The handle is never closed;
// it goes with the process.
void hold(const fs::path& file) {
  const auto meta = orv::platform::metadata(file);
  const bool directory = meta && meta->kind == orv::platform::FileKind::kDirectory;
  const HANDLE held = ::CreateFileW(orv::platform::win::system_path(file).c_str(),
                                    directory ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    die("cannot open " + orv::platform::path_to_utf8_lossy(file) + ": error " +
        std::to_string(::GetLastError()));
  }
}
#else
using ProcessId = pid_t;

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

fs::path own_program() {
  return fs::read_symlink("/proc/self/exe");
}

ProcessId own_id() {
  return ::getpid();
}

void binary_streams() {}

bool standard_input_is_a_pipe() {
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Starts the program with our standard streams (or, `aside`, the null device as input and our
// standard error as both outputs).
pid_t start(const fs::path& program, const std::vector<std::string>& args, bool aside = false) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (aside) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  }
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) die("cannot start " + program.string() + ": error " + std::to_string(failed));
  return pid;
}

int run_to_end(const fs::path& program, const std::vector<std::string>& args, bool aside = false) {
  const pid_t pid = start(program, args, aside);
  int status = 0;
  while (::waitpid(pid, &status, 0) != pid) {
    if (errno != EINTR) die("cannot wait for " + program.string());
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProcessId start_detached(const fs::path& program, const std::vector<std::string>& args) {
  return start(program, args);
}

// POSIX has no share modes: an open file can always be renamed over. Kept open all the same, so
// that a test sees the same sequence of events on both platforms.
void hold(const fs::path& file) {
  if (::open(file.c_str(), O_RDONLY) < 0) die("cannot open " + file.string());
}

int term_stamp_fd = -1;

// Only async-signal-safe calls: the time and one write.
void stamp_sigterm(int) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char text[32];
  int n = 0;
  unsigned long long ns = static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
                          static_cast<unsigned long long>(now.tv_nsec);
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + ns % 10);
    ns /= 10;
  } while (ns > 0);
  while (count > 0)
    text[n++] = digits[--count];
  text[n++] = '\n';
  [[maybe_unused]] const ssize_t written = ::write(term_stamp_fd, text, static_cast<size_t>(n));
}

void stamp_term_signals(const fs::path& file) {
  // Made under a temporary name and renamed: once the file is there, the handler is in place.
  const fs::path temporary = file.string() + ".tmp";
  term_stamp_fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (term_stamp_fd < 0) die("cannot create " + temporary.string());
  struct sigaction action {};
  action.sa_handler = &stamp_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) != 0) die("cannot handle SIGTERM");
  std::error_code ec;
  fs::rename(temporary, file, ec);
  if (ec) die("cannot rename " + temporary.string());
}
#endif

// ---- Rules and actions ------------------------------------------------------------------------

struct Invocation {
  // The actions of each rule that applies, in the rules' order: the first runs, and the next
  // only when one before it gives way.
  std::vector<std::vector<std::string>> rules;
  std::vector<std::string> args;
};

// Whether `wanted` (words separated by single spaces) follow each other in `args`.
bool rule_applies(const std::string& wanted, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (std::size_t start = 0;;) {
    const std::size_t space = wanted.find(' ', start);
    words.push_back(unescape(wanted.substr(start, space - start)));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return std::search(args.begin(), args.end(), words.begin(), words.end()) != args.end();
}

// The rules of a fake program: the actions of every rule that applies to `args`, in order.
std::vector<std::vector<std::string>> rules_that_apply(const fs::path& rules,
                                                       const std::vector<std::string>& args) {
  std::ifstream in(rules, std::ios::binary);
  if (!in) die("cannot read " + orv::platform::path_to_utf8_lossy(rules));
  const auto given = [&](const std::string& wanted) {
    return std::find(args.begin(), args.end(), wanted) != args.end();
  };
  struct Rule {
    bool applies;
    std::vector<std::string> actions;
  };
  std::vector<Rule> read;
  for (std::string line; std::getline(in, line);) {
    if (line == "always" || line.starts_with("when ")) {
      read.push_back({line == "always" || rule_applies(line.substr(5), args), {}});
    } else if (read.empty()) {
      die("an action before the first rule in " + orv::platform::path_to_utf8_lossy(rules));
    } else if (line.starts_with("also ")) {
      // The conditions come before the rule's actions.
      read.back().applies = read.back().applies && given(unescape(line.substr(5)));
    } else if (line.starts_with("unset ")) {
      read.back().applies =
          read.back().applies && !orv::platform::get_env(unescape(line.substr(6)));
    } else {
      read.back().actions.push_back(line);
    }
  }
  std::vector<std::vector<std::string>> chosen;
  for (auto& rule : read) {
    if (rule.applies) chosen.push_back(std::move(rule.actions));
  }
  return chosen;
}

Invocation invocation(const std::vector<std::string>& words) {
  Invocation call;
  std::vector<std::string> rest = words;
  if (!rest.empty() && rest.front() == kActionsFlag) {
    rest.erase(rest.begin());
  } else {
    fs::path rules = own_program().replace_extension(".fake");
    if (orv::platform::exists(rules)) {
      call.args = words;
      call.rules = rules_that_apply(rules, words);
      return call;
    }
  }
  auto separator = std::find(rest.begin(), rest.end(), "--");
  call.rules.emplace_back(rest.begin(), separator);
  if (separator != rest.end()) call.args.assign(separator + 1, rest.end());
  return call;
}

void spew(std::size_t size) {
  const std::string out_chunk(16 * 1024, 'o'), err_chunk(16 * 1024, 'e');
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(out_chunk.size(), size - done);
    write(stdout, std::string_view(out_chunk).substr(0, n));
    write(stderr, std::string_view(err_chunk).substr(0, n));
    done += n;
  }
}

// Whether the file exists; an error counts as not existing.
bool file_exists(const std::string& value) {
  std::error_code ec;
  return fs::exists(orv::platform::path_from_utf8(unescape(value)), ec);
}

// The two values of an action that takes two, before their escapes are undone.
std::pair<std::string, std::string> two_values(const std::string& value) {
  const auto tab = value.find('\t');
  if (tab == std::string::npos) return {value, std::string()};
  return {value.substr(0, tab), value.substr(tab + 1)};
}

void write_whole_file(const fs::path& path, std::string_view bytes, std::ios::openmode mode) {
  std::ofstream file(path, std::ios::binary | mode);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) die("cannot write " + orv::platform::path_to_utf8_lossy(path));
}

// The fields of a value, separated by tabs.
std::vector<std::string> fields(const std::string& value) {
  std::vector<std::string> parts(1);
  for (char c : value) {
    if (c == '\t') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// The number a counter file holds; 0 when it holds none.
long number_in(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  long n = 0;
  return in >> n ? n : 0;
}

// Writes `bytes` to `file` under a temporary name first: a reader that sees the file sees all of
// it.
void publish(const fs::path& file, const std::string& bytes) {
  fs::path temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) die("cannot write " + orv::platform::path_to_utf8_lossy(temporary));
  }
  std::error_code ec;
  fs::rename(temporary, file, ec);
  if (ec) die("cannot rename " + orv::platform::path_to_utf8_lossy(temporary));
}

// One rule's actions: the exit code, or nothing when the rule gives way to the next.
std::optional<int> perform(const std::vector<std::string>& actions,
                           const std::vector<std::string>& args) {
  ProcessId grandchild = 0;
  long invocation_number = 0;
  int code = 0;
  bool skip_next = false;
  std::optional<fs::path> output_file;
  const auto emit = [&](std::string_view bytes) {
    if (output_file) {
      write_whole_file(*output_file, bytes, std::ios::app);
    } else {
      write(stdout, bytes);
    }
  };
  for (const std::string& action : actions) {
    if (std::exchange(skip_next, false)) continue;
    const auto colon = action.find(':');
    const std::string verb = action.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : action.substr(colon + 1);
    if (verb == "out") {
      emit(unescape(value));
    } else if (verb == "err") {
      write(stderr, unescape(value));
    } else if (verb == "to") {
      output_file = orv::platform::path_from_utf8(unescape(value));
    } else if (verb == "args") {
      for (const auto& arg : args)
        emit("[" + arg + "]");
    } else if (verb == "env") {
      const auto [name, when_unset] = two_values(value);
      emit(orv::platform::get_env(unescape(name)).value_or(unescape(when_unset)));
    } else if (verb == "cwd") {
      emit(orv::platform::path_to_utf8_lossy(fs::current_path()));
    } else if (verb == "stdin-kind") {
      emit(standard_input_is_a_pipe() ? "piped" : "null");
    } else if (verb == "count-stdin") {
      emit(std::to_string(read_standard_input().size()));
    } else if (verb == "drain-stdin") {
      (void)read_standard_input();
    } else if (verb == "cat") {
      emit(read_standard_input());
    } else if (verb == "spew") {
      spew(static_cast<std::size_t>(number(value)));
    } else if (verb == "grandchild") {
      grandchild = start_detached(own_program(), {std::string(kActionsFlag), "sleep:" + value});
    } else if (verb == "pids") {
      std::ofstream pids(orv::platform::path_from_utf8(unescape(value)),
                         std::ios::binary | std::ios::app);
      pids << grandchild << ' ' << own_id() << '\n';
    } else if (verb == "log") {
      std::string line;
      for (const auto& arg : args)
        line += (line.empty() ? "" : " ") + arg;
      std::ofstream log(orv::platform::path_from_utf8(unescape(value)),
                        std::ios::binary | std::ios::app);
      log << line << '\n';
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(number(value)));
    } else if (verb == "write") {
      const auto [file, bytes] = two_values(value);
      write_whole_file(orv::platform::path_from_utf8(unescape(file)), unescape(bytes),
                       std::ios::trunc);
    } else if (verb == "run") {
      std::fflush(stdout);
      return run_to_end(orv::platform::path_from_utf8(unescape(value)), args);
    } else if (verb == "call") {
      std::fflush(stdout);
      const int code = run_to_end(orv::platform::path_from_utf8(unescape(value)), args);
      if (code != 0) return code;
    } else if (verb == "try") {
      std::fflush(stdout);
      code = run_to_end(orv::platform::path_from_utf8(unescape(value)), args);
    } else if (verb == "exit") {
      return static_cast<int>(number(value));
    } else if (verb == "err-arg-after") {
      auto it = std::find(args.begin(), args.end(), unescape(value));
      if (it != args.end() && it + 1 != args.end()) write(stderr, *(it + 1));
    } else if (verb == "touch") {
      std::ofstream(orv::platform::path_from_utf8(unescape(value)),
                    std::ios::binary | std::ios::trunc);
    } else if (verb == "remove") {
      std::error_code ec;
      fs::remove(orv::platform::path_from_utf8(unescape(value)), ec);
    } else if (verb == "wait-for") {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      while (!file_exists(value)) {
        if (std::chrono::steady_clock::now() > deadline) return 124;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (verb == "if-exists" || verb == "if-missing") {
      if (file_exists(value) != (verb == "if-exists")) return std::nullopt;
    } else if (verb == "hold") {
      hold(orv::platform::path_from_utf8(unescape(value)));
    } else if (verb == "copy") {
      const std::vector<std::string> files = fields(unescape(value));
      if (files.size() != 2) die("copy wants FROM and TO: " + action);
      std::error_code ec;
      fs::copy_file(orv::platform::path_from_utf8(files[0]),
                    orv::platform::path_from_utf8(files[1]), fs::copy_options::overwrite_existing,
                    ec);
    } else if (verb == "once") {
      const fs::path marker = orv::platform::path_from_utf8(unescape(value));
      skip_next = orv::platform::exists(marker);
      std::ofstream(marker, std::ios::binary | std::ios::app);
      continue;
    } else if (verb == "command") {
      std::vector<std::string> words = fields(unescape(value));
      const fs::path program = orv::platform::path_from_utf8(words.at(0));
      words.erase(words.begin());
      std::fflush(stdout);
      const int code = run_to_end(program, words, true);
      if (code != 0) return code;
    } else if (verb == "count") {
      const fs::path file = orv::platform::path_from_utf8(unescape(value));
      invocation_number = number_in(file) + 1;
      std::ofstream(file, std::ios::binary | std::ios::trunc) << invocation_number << '\n';
    } else if (verb == "stop-at") {
      const auto second = value.find(':');
      if (second == std::string::npos) die("stop-at needs N:FILE: " + action);
      if (number(value.substr(0, second)) == invocation_number) {
        publish(orv::platform::path_from_utf8(unescape(value.substr(second + 1))),
                std::to_string(own_id()) + "\n");
        std::this_thread::sleep_for(std::chrono::minutes(5));
        die("stopped at invocation " + std::to_string(invocation_number) + " and never ended");
      }
#ifndef _WIN32
    } else if (verb == "term-stamp") {
      stamp_term_signals(orv::platform::path_from_utf8(unescape(value)));
#endif
    } else {
      die("unknown action: " + action);
    }
  }
  return code;
}

int perform(const Invocation& call) {
  for (const auto& rule : call.rules) {
    if (const auto code = perform(rule, call.args)) return *code;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  binary_streams();
  const int code = perform(invocation(arguments(argc, argv)));
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}
