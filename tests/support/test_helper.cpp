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
// of the invocation arguments, "always" one that always applies; any other line is an action of
// the current rule. The first rule that applies runs; when none does, the program exits with 0.
//
// Actions (TEXT may hold the escapes \\ \n \r \t \xHH):
//   out:TEXT, err:TEXT  write TEXT to standard output / standard error
//   args                write each invocation argument as [argument]
//   env:NAME            write the variable's value (nothing when it is not set)
//   cwd                 write the current directory
//   stdin-kind          write "piped" when standard input is a pipe, else "null"
//   count-stdin         read standard input to its end and write the number of bytes
//   cat                 copy standard input to standard output
//   spew:N              N bytes 'o' on standard output and N 'e' on standard error, interleaved
//   grandchild:MS       start a copy of this program that holds our standard streams for MS ms
//   pids:FILE           append "<grandchild pid> <own pid>\n" to FILE (0 for no grandchild)
//   log:FILE            append the invocation arguments, joined by spaces, and "\n" to FILE
//   sleep:MS            sleep
//   run:PATH            run PATH with the invocation arguments, our standard streams and our
//                       environment, then exit with its exit code
//   call:PATH           the same, but go on with the next action when it exits with 0
//   try:PATH            the same, but go on with the next action whatever its exit code, which
//                       becomes the program's exit code when the actions end
//   exit:N              exit with N
//   count:FILE          add one to the number in FILE (none: 0) and write it back; the new number
//                       is this invocation's number, for stop-at (invocations that follow each
//                       other, as one host's git runs do, get 1, 2, 3, ...)
//   stop-at:N:FILE      when this invocation's number is N: write our process id and "\n" to FILE
//                       (through a temporary name, so that FILE appears whole) and wait for five
//                       minutes, for the test to end us or our parent there; otherwise nothing
//   hold:FILE           open FILE for reading and writing without delete sharing (Windows: as an
//                       editor or a virus scanner does, so that it can be neither deleted nor
//                       renamed over; POSIX: an ordinary open) and keep it open until we exit
//   touch:FILE          create FILE empty (through a temporary name), e.g. to say we are ready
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

// Starts the program with our standard streams; gives its process handle and id.
std::pair<HANDLE, ProcessId> start(const fs::path& program, const std::vector<std::string>& args) {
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
  // Our standard handles are inheritable copies of what our parent gave us.
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(name.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &info)) {
    die("cannot start " + orv::platform::path_to_utf8_lossy(program) + ": error " +
        std::to_string(::GetLastError()));
  }
  ::CloseHandle(info.hThread);
  return {info.hProcess, info.dwProcessId};
}

int run_to_end(const fs::path& program, const std::vector<std::string>& args) {
  auto [process, id] = start(program, args);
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

// Reading and writing shared, deleting not: while the handle is open, the file can be neither
// deleted nor renamed over. The handle is never closed; it goes with the process.
void hold(const fs::path& file) {
  const HANDLE held = ::CreateFileW(
      orv::platform::win::system_path(file).c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

pid_t start(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int failed = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ)) {
    die("cannot start " + program.string() + ": error " + std::to_string(failed));
  }
  return pid;
}

int run_to_end(const fs::path& program, const std::vector<std::string>& args) {
  const pid_t pid = start(program, args);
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
  if (::open(file.c_str(), O_RDWR) < 0) die("cannot open " + file.string());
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
  std::vector<std::string> actions;
  std::vector<std::string> args;
};

// The rules of a fake program: the actions of the first rule that applies to `args`.
std::vector<std::string> actions_from_rules(const fs::path& rules,
                                            const std::vector<std::string>& args) {
  std::ifstream in(rules, std::ios::binary);
  if (!in) die("cannot read " + orv::platform::path_to_utf8_lossy(rules));
  bool applies = false;
  bool chosen = false;
  std::vector<std::string> actions;
  for (std::string line; std::getline(in, line);) {
    if (line == "always" || line.starts_with("when ")) {
      if (chosen) break;
      const std::string wanted = line == "always" ? std::string() : unescape(line.substr(5));
      applies = line == "always";
      for (const auto& arg : args)
        applies = applies || arg == wanted;
      chosen = applies;
      continue;
    }
    if (applies) actions.push_back(line);
  }
  return actions;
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
      call.actions = actions_from_rules(rules, words);
      return call;
    }
  }
  auto separator = std::find(rest.begin(), rest.end(), "--");
  call.actions.assign(rest.begin(), separator);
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

int perform(const Invocation& call) {
  ProcessId grandchild = 0;
  long invocation_number = 0;
  int code = 0;
  for (const std::string& action : call.actions) {
    const auto colon = action.find(':');
    const std::string verb = action.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : action.substr(colon + 1);
    if (verb == "out") {
      write(stdout, unescape(value));
    } else if (verb == "err") {
      write(stderr, unescape(value));
    } else if (verb == "args") {
      for (const auto& arg : call.args)
        write(stdout, "[" + arg + "]");
    } else if (verb == "env") {
      write(stdout, orv::platform::get_env(unescape(value)).value_or(""));
    } else if (verb == "cwd") {
      write(stdout, orv::platform::path_to_utf8_lossy(fs::current_path()));
    } else if (verb == "stdin-kind") {
      write(stdout, standard_input_is_a_pipe() ? "piped" : "null");
    } else if (verb == "count-stdin") {
      write(stdout, std::to_string(read_standard_input().size()));
    } else if (verb == "cat") {
      write(stdout, read_standard_input());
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
      for (const auto& arg : call.args)
        line += (line.empty() ? "" : " ") + arg;
      std::ofstream log(orv::platform::path_from_utf8(unescape(value)),
                        std::ios::binary | std::ios::app);
      log << line << '\n';
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(number(value)));
    } else if (verb == "run") {
      std::fflush(stdout);
      return run_to_end(orv::platform::path_from_utf8(unescape(value)), call.args);
    } else if (verb == "call") {
      std::fflush(stdout);
      const int code = run_to_end(orv::platform::path_from_utf8(unescape(value)), call.args);
      if (code != 0) return code;
    } else if (verb == "try") {
      std::fflush(stdout);
      code = run_to_end(orv::platform::path_from_utf8(unescape(value)), call.args);
    } else if (verb == "exit") {
      return static_cast<int>(number(value));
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
    } else if (verb == "hold") {
      hold(orv::platform::path_from_utf8(unescape(value)));
    } else if (verb == "touch") {
      publish(orv::platform::path_from_utf8(unescape(value)), "");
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

}  // namespace

int main(int argc, char** argv) {
  binary_streams();
  const int code = perform(invocation(arguments(argc, argv)));
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}
