#include "platform/process_probe.hpp"
#include "platform/windows_support.hpp"

namespace orv::platform {

bool process_running(long pid) {
  if (pid <= 0) return false;
  // A process object outlives its process while anyone holds a handle to it; it is signalled
  // once the process has ended.
  win::Handle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return false;
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

long current_process_id() {
  return static_cast<long>(::GetCurrentProcessId());
}

}  // namespace orv::platform
