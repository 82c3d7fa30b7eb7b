// Windows child processes: CreateProcessW into a job object, overlapped pipes, one wait loop.
//
// Why it is built this way:
// - The child is created suspended and put into a job object before it runs, so everything it
//   starts belongs to the job too, and a time-out or a cancellation ends the whole tree at once
//   with TerminateJobObject (git, plus the ssh, hooks and helpers it started).
// - A run never outlives this process, the rule POSIX keeps with its supervisor: the job kills
//   its processes when its last handle, ours, is closed (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE),
//   which the system does however this process ends. Windows has no SIGTERM to give git a
//   grace first, so git is ended at once, possibly mid-write; git writes refs and the index
//   through a lock file and a rename, so what it leaves is a lock file, which the library
//   recovers once it is stale.
// - cancel_all_runs() sets an event that the wait loop watches beside the child and its pipes.
// - Every handle we create is non-inheritable. The child's three ends become inheritable only
//   just before CreateProcessW, and PROC_THREAD_ATTRIBUTE_HANDLE_LIST limits inheritance to
//   exactly those three: anything else the host left inheritable, or a pipe another thread is
//   setting up at the same moment, would otherwise reach the child and could hold a pipe open.
// - Our ends are named pipes opened for overlapped I/O, so one thread waits for the child's
//   exit, both output streams and the input at once. Anonymous pipes only block, which would
//   need a thread per stream, and a blocked read cannot be given up when a grandchild keeps a
//   pipe open after the child has exited. The child's ends are ordinary synchronous handles,
//   which is what programs expect of their standard streams.
// - We look the program up on PATH ourselves rather than let CreateProcessW search: its search
//   starts with the current directory, where a repository could have planted a git.exe.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/process.hpp"
#include "platform/process_testing.hpp"
#include "platform/windows_spawn.hpp"
#include "platform/windows_support.hpp"

namespace orv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using win::Handle;

// Size of each read, and the size we suggest for the pipes' buffers.
constexpr DWORD kReadSize = 64 * 1024;
// Input is handed over in pieces of at most this size, since one WriteFile takes a DWORD.
constexpr std::size_t kWriteChunk = 1024 * 1024;
// A wait never asks for more than this, so that INFINITE can only ever mean "no limit".
constexpr DWORD kLongestWaitMs = 24 * 60 * 60 * 1000;

std::u16string to_u16(std::wstring_view text) {
  return std::u16string(text.begin(), text.end());
}
std::wstring to_wide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}

// Names compared with the system's own upper-case table, as the environment itself does.
int compare_names_windows(std::u16string_view a, std::u16string_view b) {
  std::wstring wa = to_wide(a), wb = to_wide(b);
  int order = ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                     static_cast<int>(wb.size()), TRUE);
  if (order == 0) return windows::compare_names_ascii(a, b);
  return order - CSTR_EQUAL;
}

bool is_file(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Result<std::wstring, std::error_code> find_program(std::string_view program) {
  auto wide = win::utf8_to_wide(program, win::Conversion::kStrict);
  if (!wide) return unexpected(win::os_error(ERROR_NO_UNICODE_TRANSLATION));
  if (wide->empty() || wide->find(L'\0') != std::wstring::npos) {
    return unexpected(win::os_error(ERROR_FILE_NOT_FOUND));
  }
  std::optional<std::u16string> pathext;
  if (auto value = win::environment_variable(L"PATHEXT")) pathext = to_u16(*value);
  const auto names =
      windows::candidate_file_names(to_u16(*wide), windows::executable_extensions(pathext));

  if (windows::names_a_path(to_u16(*wide))) {
    for (const auto& name : names) {
      if (is_file(to_wide(name))) return to_wide(name);
    }
    return unexpected(win::os_error(ERROR_FILE_NOT_FOUND));
  }
  auto path = win::environment_variable(L"PATH");
  if (!path) return unexpected(win::os_error(ERROR_FILE_NOT_FOUND));
  for (auto& directory : windows::split_search_path(to_u16(*path))) {
    if (directory.back() != u'\\' && directory.back() != u'/') directory.push_back(u'\\');
    for (const auto& name : names) {
      std::wstring candidate = to_wide(directory + name);
      if (is_file(candidate)) return candidate;
    }
  }
  return unexpected(win::os_error(ERROR_FILE_NOT_FOUND));
}

Result<std::wstring, std::error_code> build_command_line(const ProcessSpec& request) {
  std::vector<std::u16string> args;
  args.reserve(request.args.size());
  for (const auto& arg : request.args) {
    // Bytes that are not UTF-8 have no UTF-16 form; changing them would change the argument.
    auto wide = win::utf8_to_wide(arg, win::Conversion::kStrict);
    if (!wide) return unexpected(win::os_error(ERROR_NO_UNICODE_TRANSLATION));
    args.push_back(to_u16(*wide));
  }
  auto program = win::utf8_to_wide(request.program, win::Conversion::kStrict);
  if (!program) return unexpected(win::os_error(ERROR_NO_UNICODE_TRANSLATION));
  auto line = windows::build_command_line(to_u16(*program), args);
  if (!line) return unexpected(win::os_error(ERROR_INVALID_PARAMETER));
  return to_wide(*line);
}

Result<std::wstring, std::error_code> build_environment(const ProcessSpec& request) {
  windows::EnvOverrides overrides;
  overrides.reserve(request.env_overrides.size());
  for (const auto& [name, value] : request.env_overrides) {
    auto wide_name = win::utf8_to_wide(name, win::Conversion::kStrict);
    auto wide_value = win::utf8_to_wide(value, win::Conversion::kStrict);
    if (!wide_name || !wide_value) return unexpected(win::os_error(ERROR_NO_UNICODE_TRANSLATION));
    overrides.emplace_back(to_u16(*wide_name), to_u16(*wide_value));
  }

  std::vector<std::u16string> removed_names;
  for (const auto& name : request.env_removed) {
    auto wide_name = win::utf8_to_wide(name, win::Conversion::kStrict);
    if (!wide_name) return unexpected(win::os_error(ERROR_NO_UNICODE_TRANSLATION));
    removed_names.push_back(to_u16(*wide_name));
  }

  std::u16string inherited;
  {
    wchar_t* strings = ::GetEnvironmentStringsW();
    if (strings == nullptr) return unexpected(win::last_error());
    const wchar_t* end = strings;
    // The list ends at the first empty entry.
    while (*end != L'\0') {
      const std::wstring_view entry(end);
      end += entry.size() + 1;
      // The name runs to the first '=' after the first character ("=C:=C:\dir" is a name).
      const std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
      const bool removed = std::any_of(
          removed_names.begin(), removed_names.end(),
          [&](const std::u16string& r) { return compare_names_windows(to_u16(name), r) == 0; });
      if (removed) continue;
      inherited += to_u16(entry);
      inherited.push_back(u'\0');
    }
    ::FreeEnvironmentStringsW(strings);
  }

  auto block = windows::build_environment_block(inherited, overrides, compare_names_windows);
  if (!block) return unexpected(win::os_error(ERROR_INVALID_PARAMETER));
  return to_wide(*block);
}

enum class Flow { kToChild, kFromChild };

struct PipeEnds {
  Handle ours;   // overlapped
  Handle event;  // signalled when an operation on our end completes
  Handle theirs;
};

Result<PipeEnds, std::error_code> make_pipe(Flow flow) {
  static std::atomic<std::uint64_t> serial{0};
  const DWORD direction = flow == Flow::kToChild ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  // The child may want to change its end's mode (SetNamedPipeHandleState), as some language
  // runtimes do for their standard streams; that needs attribute access beside the data access.
  const DWORD their_access = flow == Flow::kToChild ? GENERIC_READ | FILE_WRITE_ATTRIBUTES
                                                    : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  for (int attempt = 0;; ++attempt) {
    std::wstring name = L"\\\\.\\pipe\\orv-tracked-" + std::to_wstring(::GetCurrentProcessId()) +
                        L"-" + std::to_wstring(serial.fetch_add(1));
    // FILE_FLAG_FIRST_PIPE_INSTANCE: if another process already owns the name, we fail rather
    // than join its pipe. With a single instance that we connect to at once, nobody else can.
    Handle ours(::CreateNamedPipeW(
        name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kReadSize,
        kReadSize, 0, nullptr));
    if (!ours.valid()) {
      DWORD error = ::GetLastError();
      if ((error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) && attempt < 8) continue;
      return unexpected(win::os_error(error));
    }
    Handle theirs(::CreateFileW(name.c_str(), their_access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!theirs.valid()) return unexpected(win::last_error());
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) return unexpected(win::last_error());
    return PipeEnds{std::move(ours), std::move(event), std::move(theirs)};
  }
}

Result<Handle, std::error_code> open_null_device(DWORD access) {
  Handle device(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
  if (!device.valid()) return unexpected(win::last_error());
  return device;
}

// Nothing when the system will not give us a job; the child then runs without one, and a
// time-out can only stop the child itself.
Handle make_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // DIE_ON_UNHANDLED_EXCEPTION: a crashing child ends at once instead of waiting on an error
  // report dialog that nobody will see.
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    job.reset();
  }
  return job;
}

// The one attribute we pass to CreateProcessW: the list of handles the child may inherit.
class InheritList {
 public:
  InheritList() = default;
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (initialized_) ::DeleteProcThreadAttributeList(list());
  }

  // The list keeps a pointer to `handles_`, so this object must stay put until the child exists.
  std::error_code init(HANDLE in, HANDLE out, HANDLE err) {
    handles_ = {in, out, err};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // fails, reporting the size
    storage_ = std::make_unique<std::byte[]>(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return win::last_error();
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return win::last_error();
    }
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  }

 private:
  std::array<HANDLE, 3> handles_{};
  std::unique_ptr<std::byte[]> storage_;  // operator new[] aligns it for any fundamental type
  bool initialized_ = false;
};

// Read by console control handlers (which run on a thread of their own), so lock-free atomics.
std::atomic<HANDLE> cancel_event{nullptr};

// The manual-reset event cancel_all_runs() sets, created on first use; null when it cannot be.
HANDLE cancel_descriptor() {
  HANDLE event = cancel_event.load();
  if (event != nullptr) return event;
  HANDLE fresh = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (fresh == nullptr) return nullptr;
  if (!cancel_event.compare_exchange_strong(event, fresh)) {
    ::CloseHandle(fresh);  // another thread was first
    return event;
  }
  return fresh;
}

Clock::time_point deadline_after(std::optional<std::chrono::nanoseconds> limit) {
  auto now = Clock::now();
  if (!limit || *limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::ceil<Clock::duration>(*limit);
}

DWORD wait_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return INFINITE;
  auto remaining = deadline - Clock::now();
  if (remaining <= Clock::duration::zero()) return 0;
  // Rounded up, so that we never wake just before the deadline and spin.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<DWORD>(std::min<decltype(ms)>(ms, kLongestWaitMs));
}

// One overlapped operation at a time on our end of a pipe. While an operation is pending the
// system writes into `overlapped` (and the buffer), so a Transfer never moves, and it is never
// destroyed with an operation pending.
struct Transfer {
  Handle pipe;
  Handle event;
  OVERLAPPED overlapped{};
  bool pending = false;

  void attach(PipeEnds& ends) {
    pipe = std::move(ends.ours);
    event = std::move(ends.event);
    overlapped.hEvent = event.get();
  }

  // Gives up the pending operation and waits until the system has let go of it. Returns whether
  // the operation still completed, and how much it moved then.
  bool cancel(DWORD& moved) {
    if (!pending) return false;
    ::CancelIoEx(pipe.get(), &overlapped);
    pending = false;
    return ::GetOverlappedResult(pipe.get(), &overlapped, &moved, TRUE) != FALSE;
  }

  ~Transfer() {
    DWORD ignored = 0;
    cancel(ignored);
  }
};

// A started child and the state of collecting from it.
class Child {
 public:
  Child(Handle process, Handle job, PipeEnds* in, PipeEnds* out, PipeEnds* err,
        const std::optional<std::string>& input)
      : process_(std::move(process)), job_(std::move(job)), input_(input) {
    if (in != nullptr) in_.attach(*in);
    if (out != nullptr) outputs_[0].transfer.attach(*out);
    if (err != nullptr) outputs_[1].transfer.attach(*err);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Runs until the child has exited. Returns the first I/O error met, if any.
  // A run that does not heed cancellation waits for its child like any other, up to its limit.
  std::error_code run(std::optional<std::chrono::nanoseconds> limit,
                      std::optional<CancelMark> cancel_mark) {
    const bool heeds_cancellation = cancel_mark.has_value();
    const auto deadline = deadline_after(limit);
    if (in_.pipe.valid()) write_more();
    for (auto& output : outputs_) {
      if (output.transfer.pipe.valid()) read_more(output);
    }

    bool stopped = false;  // we terminated the child
    const HANDLE cancel = heeds_cancellation ? cancel_descriptor() : nullptr;
    for (;;) {
      std::array<HANDLE, 5> handles{};
      std::array<Transfer*, 5> owners{};
      DWORD count = 0;
      handles[count++] = process_.get();
      const DWORD cancel_slot = cancel != nullptr ? count : MAXDWORD;
      if (cancel != nullptr) handles[count++] = cancel;
      if (heeds_cancellation && cancelled_since(*cancel_mark)) {
        // A child that finished just before has not been cancelled.
        if (::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) break;
        cancelled_ = true;
        terminate();
        stopped = true;
        break;
      }
      for (Transfer* transfer : {&in_, &outputs_[0].transfer, &outputs_[1].transfer}) {
        if (transfer->pending) {
          owners[count] = transfer;
          handles[count++] = transfer->event.get();
        }
      }
      DWORD ready = ::WaitForMultipleObjects(count, handles.data(), FALSE, wait_ms(deadline));
      if (ready == WAIT_OBJECT_0) break;
      // The flag is checked at the top.
      if (cancel != nullptr && ready == WAIT_OBJECT_0 + cancel_slot) continue;
      if (ready > WAIT_OBJECT_0 && ready < WAIT_OBJECT_0 + count) {
        complete(owners[ready - WAIT_OBJECT_0]);
        continue;
      }
      if (ready == WAIT_TIMEOUT) {
        if (Clock::now() < deadline) continue;  // the wait was capped, or woke a little early
        // A child that finished just in time has not timed out.
        if (::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) break;
        timed_out_ = true;
      } else {
        note(win::last_error());
      }
      terminate();
      stopped = true;
      break;
    }

    // Terminating is asynchronous: the child is gone only when its handle is signalled. If the
    // terminate calls failed, this waits for the child to end by itself.
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) note(win::last_error());
    if (!::GetExitCodeProcess(process_.get(), &exit_code_)) note(win::last_error());
    if (!stopped) release_descendants();

    // Whatever the child wrote before it exited is in the pipes now; take it without waiting
    // for descendants that may still hold the other ends.
    DWORD ignored = 0;
    in_.cancel(ignored);
    in_.pipe.reset();
    for (auto& output : outputs_) {
      collect_rest(output);
    }
    return io_error_;
  }

  int exit_code() const { return static_cast<int>(exit_code_); }
  bool timed_out() const { return timed_out_; }
  bool cancelled() const { return cancelled_; }
  std::string take(int index) { return std::move(outputs_[index].data); }

 private:
  struct Output {
    Transfer transfer;
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
    std::string data;
  };

  void note(std::error_code ec) {
    if (ec && !io_error_) io_error_ = ec;
  }

  // Every process of the job ends with exit code 1, as a failed command would.
  void terminate() {
    if (job_.valid() && ::TerminateJobObject(job_.get(), 1)) return;
    ::TerminateProcess(process_.get(), 1);
  }

  // The child exited by itself. Anything it left running on purpose (a daemon git starts, for
  // instance) keeps running, as it does on POSIX; closing a kill-on-close job would end it.
  void release_descendants() {
    if (!job_.valid()) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    ::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof limits);
  }

  void complete(Transfer* transfer) {
    if (transfer == &in_) {
      finish_write();
    } else {
      Output& output = transfer == &outputs_[0].transfer ? outputs_[0] : outputs_[1];
      finish_read(output, false);
      if (output.transfer.pipe.valid() && !output.transfer.pending) read_more(output);
    }
  }

  void read_more(Output& output) {
    Transfer& t = output.transfer;
    if (!::ReadFile(t.pipe.get(), output.buffer.get(), kReadSize, nullptr, &t.overlapped)) {
      DWORD error = ::GetLastError();
      if (error != ERROR_IO_PENDING) {
        end_output(output, error);
        return;
      }
    }
    // Done at once or later, the event is signalled on completion, and the result is taken then.
    t.pending = true;
  }

  // Takes the result of the pending read, if it has one yet.
  void finish_read(Output& output, bool wait) {
    Transfer& t = output.transfer;
    DWORD moved = 0;
    if (::GetOverlappedResult(t.pipe.get(), &t.overlapped, &moved, wait ? TRUE : FALSE)) {
      t.pending = false;
      output.data.append(output.buffer.get(), moved);
      return;
    }
    DWORD error = ::GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return;
    t.pending = false;
    end_output(output, error);
  }

  // ERROR_BROKEN_PIPE is the end of the stream: every writer has closed its end.
  void end_output(Output& output, DWORD error) {
    if (error != ERROR_BROKEN_PIPE) note(win::os_error(error));
    output.transfer.pipe.reset();
  }

  // After the child's exit: the pending read's result, then what is still buffered in the pipe.
  void collect_rest(Output& output) {
    Transfer& t = output.transfer;
    if (t.pending) {
      // The read may have completed before the cancellation reached it.
      DWORD moved = 0;
      if (t.cancel(moved)) {
        output.data.append(output.buffer.get(), moved);
      } else if (DWORD error = ::GetLastError(); error != ERROR_OPERATION_ABORTED) {
        end_output(output, error);
      }
    }
    while (t.pipe.valid()) {
      DWORD available = 0;
      if (!::PeekNamedPipe(t.pipe.get(), nullptr, 0, nullptr, &available, nullptr)) {
        end_output(output, ::GetLastError());
        return;
      }
      if (available == 0) break;
      // Data is waiting, so this read completes at once.
      read_more(output);
      if (t.pending) finish_read(output, true);
    }
    t.pipe.reset();
  }

  void write_more() {
    const std::size_t remaining = input_->size() - written_;
    if (remaining == 0) {
      // Closing our end is what shows the child the end of its input.
      in_.pipe.reset();
      return;
    }
    const auto chunk = static_cast<DWORD>(std::min(remaining, kWriteChunk));
    if (!::WriteFile(in_.pipe.get(), input_->data() + written_, chunk, nullptr, &in_.overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      // The child stopped reading (ERROR_NO_DATA, ERROR_BROKEN_PIPE): the rest is not wanted.
      in_.pipe.reset();
      return;
    }
    in_.pending = true;
  }

  void finish_write() {
    DWORD moved = 0;
    if (::GetOverlappedResult(in_.pipe.get(), &in_.overlapped, &moved, FALSE)) {
      in_.pending = false;
      written_ += moved;
      write_more();
      return;
    }
    if (::GetLastError() == ERROR_IO_INCOMPLETE) return;
    // A failure to deliver input is not a failure of the run: the outcome follows the child.
    in_.pending = false;
    in_.pipe.reset();
  }

  Handle process_;
  Handle job_;
  const std::optional<std::string>& input_;
  std::size_t written_ = 0;
  Transfer in_;
  std::array<Output, 2> outputs_;
  DWORD exit_code_ = 0;
  bool timed_out_ = false;
  bool cancelled_ = false;
  std::error_code io_error_;
};

}  // namespace

bool program_not_found(std::error_code error) noexcept {
  if (error == std::errc::no_such_file_or_directory) return true;
  if (error.category() != std::system_category()) return false;
  return error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND;
}

Result<ProcessOutput, ProcessFailure> run_process(const ProcessSpec& request) {
  auto spawn_failure = [](std::error_code ec) {
    return unexpected(ProcessFailure{ProcessFailure::Kind::kSpawnFailed, ec});
  };
  // The event exists before the mark is taken, so a cancellation that comes later wakes the run;
  // the watch is held before it too, so that a resume waits for this run to stop.
  (void)cancel_descriptor();
  const CancelWatch watch(!request.outlives_cancellation);
  std::optional<CancelMark> mark;
  if (!request.outlives_cancellation) {
    mark = cancel_mark();
    if (cancelled_since(*mark)) {
      return unexpected(ProcessFailure{ProcessFailure::Kind::kCancelled, {}});
    }
  }

  auto application = find_program(request.program);
  if (!application) return spawn_failure(application.error());
  auto command_line = build_command_line(request);
  if (!command_line) return spawn_failure(command_line.error());
  auto environment = build_environment(request);
  if (!environment) return spawn_failure(environment.error());

  // For each stream, either a pipe (ours and theirs) or the null device (theirs only).
  std::optional<PipeEnds> in, out, err;
  Handle null_in, null_out, null_err;
  auto prepare = [&](bool piped, Flow flow, std::optional<PipeEnds>& pipe,
                     Handle& null_device) -> std::error_code {
    if (piped) {
      auto ends = make_pipe(flow);
      if (!ends) return ends.error();
      pipe = std::move(*ends);
    } else {
      auto device = open_null_device(flow == Flow::kToChild ? GENERIC_READ : GENERIC_WRITE);
      if (!device) return device.error();
      null_device = std::move(*device);
    }
    return {};
  };
  if (auto ec = prepare(request.input.has_value(), Flow::kToChild, in, null_in)) {
    return spawn_failure(ec);
  }
  if (auto ec = prepare(request.out == Capture::kPipe, Flow::kFromChild, out, null_out)) {
    return spawn_failure(ec);
  }
  if (auto ec = prepare(request.err == Capture::kPipe, Flow::kFromChild, err, null_err)) {
    return spawn_failure(ec);
  }
  Handle& child_in = in ? in->theirs : null_in;
  Handle& child_out = out ? out->theirs : null_out;
  Handle& child_err = err ? err->theirs : null_err;

  Handle job = make_job();

  InheritList inherit;
  if (auto ec = inherit.init(child_in.get(), child_out.get(), child_err.get())) {
    return spawn_failure(ec);
  }
  // Made inheritable only now, and closed as soon as the child has its copies: the shorter this
  // window, the smaller the chance that a process the host starts meanwhile without a handle
  // list picks them up.
  for (Handle* h : {&child_in, &child_out, &child_err}) {
    if (!::SetHandleInformation(h->get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return spawn_failure(win::last_error());
    }
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in.get();
  startup.StartupInfo.hStdOutput = child_out.get();
  startup.StartupInfo.hStdError = child_err.get();
  startup.lpAttributeList = inherit.list();

  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                      EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  BOOL created = FALSE;
  // Wine (8.0) now and then fails a creation with ERROR_INTERNAL_ERROR when the new process ends
  // while it starts (seen about once in several thousand runs on a loaded machine, where it read
  // as "git unavailable"); each try starts a fresh process. No other error is tried again.
  for (int attempt = 0; attempt < 3 && !created; ++attempt) {
    created = ::CreateProcessW(application->c_str(), command_line->data(), nullptr, nullptr, TRUE,
                               flags, environment->data(), nullptr, &startup.StartupInfo, &info);
    if (!created && ::GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  std::error_code create_error = created ? std::error_code() : win::last_error();
  // The child holds its own copies now; keeping ours open would hide its end of file.
  child_in.reset();
  child_out.reset();
  child_err.reset();
  if (!created) return spawn_failure(create_error);

  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Without the job (a host on an old system whose own job forbids nesting), a time-out can
  // still stop the child itself.
  if (job.valid() && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    std::error_code ec = win::last_error();
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return spawn_failure(ec);
  }
  thread.reset();

  Child child(std::move(process), std::move(job), in ? &*in : nullptr, out ? &*out : nullptr,
              err ? &*err : nullptr, request.input);
  std::error_code io_error = child.run(request.limit, mark);
  if (child.cancelled()) return unexpected(ProcessFailure{ProcessFailure::Kind::kCancelled, {}});
  if (io_error) return unexpected(ProcessFailure{ProcessFailure::Kind::kIo, io_error});

  ProcessOutput result;
  result.exit_code = child.exit_code();
  result.timed_out = child.timed_out();
  result.out = child.take(0);
  result.err = child.take(1);
  return result;
}

void cancel_all_runs() noexcept {
  count_cancellation();
  // Loaded after the count is taken, stored before a run's mark is (see run_process): a run
  // either sees the cancellation before it starts a child, or is woken by the event.
  if (HANDLE event = cancel_event.load(); event != nullptr) ::SetEvent(event);
}

void clear_cancel_wake() noexcept {
  if (HANDLE event = cancel_event.load(); event != nullptr) ::ResetEvent(event);
}

int supervisor_pid_for_testing() {
  return -1;  // the job object stands in for a supervisor
}

// A child joins its job before it runs: there is no moment to widen.
void delay_after_spawn_for_testing(std::chrono::milliseconds) {}

// No supervisor to stop: the job object does its work.
void supervisors_never_answer_for_testing() {}

}  // namespace orv::platform
