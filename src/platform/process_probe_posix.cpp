#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/process_probe.hpp"

namespace orv::platform {

bool process_running(long pid) {
  if (pid <= 0) return false;
  // /proc/<pid>/stat: "pid (comm) state ...", where comm may itself hold spaces and parentheses.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return ::kill(static_cast<pid_t>(pid), 0) == 0;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

long current_process_id() {
  return static_cast<long>(::getpid());
}

}  // namespace orv::platform
