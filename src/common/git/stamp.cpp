#include "common/git/stamp.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/limits.hpp"
#include "orv/git.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/standard_error.hpp"
#include "text/utf8.hpp"

namespace orv {
namespace {

constexpr std::size_t kSubjectLimit = 72;
constexpr std::string_view kEllipsis = "\u2026";

// The last named component of a path: "/a/b/" gives "b"; "/", "." and "a/.." give nothing,
// since none of them names a project. Nothing too when the name is not valid Unicode.
std::optional<std::string> last_component(const std::filesystem::path& path) {
  std::filesystem::path last;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return platform::path_to_utf8(last);
}

// A carriage return before the line feed stays here; it is white space, and every caller trims
// the end.
std::string first_line(std::string_view text) {
  // The trimming helpers expect valid UTF-8, and callers may hand over any bytes.
  return text::decode_lossy(text.substr(0, text.find('\n')));
}

std::string head_subject(std::string_view log_output) {
  std::string line(text::trim(first_line(log_output)));
  if (text::count_code_points(line) <= kSubjectLimit) return line;
  return std::string(text::first_code_points(line, kSubjectLimit)) + std::string(kEllipsis);
}

}  // namespace

namespace detail {

std::atomic<bool>& stamp_warning_printed() {
  static std::atomic<bool> printed{false};
  return printed;
}

}  // namespace detail

std::string machine_name() {
  return detail::machine_name_given(platform::host_name());
}

std::string detail::machine_name_given(const std::optional<std::string>& system_name) {
  if (auto name = platform::get_env("COMPUTERNAME"); name && !name->empty()) return *name;

  // The system's own answer is what the hostname program prints, without starting it.
  if (system_name && !system_name->empty()) return *system_name;

  platform::ProcessSpec request;
  request.program = "hostname";
  request.out = platform::Capture::kPipe;
  request.err = platform::Capture::kDiscard;
  auto run = platform::run_process(request);
  if (run && run->exit_code == 0) {
    std::string name(text::trim(text::decode_lossy(run->out)));
    if (!name.empty()) return name;
  }
  return "unknown";
}

StampContext collect_stamp_context() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) dir = ".";
  return collect_stamp_context(dir);
}

StampContext collect_stamp_context(const std::filesystem::path& project_dir) {
  std::filesystem::path dir = project_dir;
  if (dir.is_relative()) {
    // Named relative to the current directory, which also names the project when git cannot.
    std::error_code ec;
    if (auto absolute = std::filesystem::absolute(dir, ec); !ec) dir = absolute;
  }

  StampContext context;
  context.machine = machine_name();

  std::optional<std::string> project;
  if (auto top = git_output_in(dir, {"rev-parse", "--show-toplevel"}, limits::kLocal)) {
    project = last_component(platform::path_from_utf8(*top));
  }
  if (!project) project = last_component(dir);
  context.project = project.value_or("unknown");

  context.head_sha = git_output_in(dir, {"rev-parse", "HEAD"}, limits::kLocal);
  context.branch = git_output_in(dir, {"rev-parse", "--abbrev-ref", "HEAD"}, limits::kLocal);
  if (auto log = git_output_in(dir, {"log", "-1", "--pretty=%s"}, limits::kLocal)) {
    context.head_subject = head_subject(*log);
  }

  if (!context.head_sha && !detail::stamp_warning_printed().exchange(true)) {
    platform::write_standard_error(
        "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n");
  }
  return context;
}

std::string trailer_value(std::string_view text) {
  return std::string(text::trim_end(first_line(text)));
}

std::string commit_trailers(const StampContext& context, bool omit_project) {
  std::string block = "Machine: " + trailer_value(context.machine);
  const auto add = [&block](std::string_view label, std::string_view value) {
    block += '\n';
    block += label;
    block += trailer_value(value);
  };
  if (!omit_project) add("Project: ", context.project);
  if (context.branch) add("Branch: ", *context.branch);
  if (context.head_sha) add("Head-SHA: ", *context.head_sha);
  if (context.head_subject) add("Head-Subject: ", *context.head_subject);
  return block;
}

}  // namespace orv
