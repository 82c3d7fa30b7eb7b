#include "common/tracked/agent_info.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/file_io.hpp"
#include "common/settings_internal.hpp"
#include "orv/home.hpp"
#include "platform/fs.hpp"
#include "text/utf8.hpp"

namespace orv {
namespace {

// The legacy record is read by the same rule as settings.json (see parse_json_text): a text
// with a byte-order mark, a NUL or trailing bytes is not a record. Nothing for such a text.
std::optional<detail::Json> parse_record(std::string_view text) {
  try {
    return detail::parse_json_text(text);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<ProjectHistoryEntry> read_entry(const detail::Json& object) {
  const auto string_at = [&object](const char* key) -> const std::string* {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  const std::string* name = string_at("name");
  const std::string* branch = string_at("branch");
  const std::string* first_seen = string_at("first_seen");
  const std::string* last_seen = string_at("last_seen");
  if (!name || !branch || !first_seen || !last_seen) return std::nullopt;
  return ProjectHistoryEntry{*name, *branch, *first_seen, *last_seen};
}

// Text reaching the encoder may come from anywhere (a machine name, an agent id); invalid
// UTF-8 becomes U+FFFD, the same way everywhere in the library, instead of failing the dump.
std::string clean(std::string_view text) {
  return text::decode_lossy(text);
}

}  // namespace

namespace detail {

std::vector<ProjectHistoryEntry> read_project_history(const Json& array,
                                                      std::string_view timestamp) {
  std::vector<ProjectHistoryEntry> entries;
  if (!array.is_array()) return entries;
  for (const auto& element : array) {
    if (element.is_string()) {
      // The oldest records kept bare project names, with no branch and no times of their own.
      entries.push_back(
          {element.get<std::string>(), "", std::string(timestamp), std::string(timestamp)});
    } else if (element.is_object()) {
      if (auto entry = read_entry(element)) entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

}  // namespace detail

std::vector<ProjectHistoryEntry> read_project_history(std::string_view json_array,
                                                      std::string_view timestamp) {
  auto parsed = parse_record(json_array);
  if (!parsed) return {};
  return detail::read_project_history(*parsed, timestamp);
}

AgentInfo build_agent_info(std::string_view id) {
  const std::filesystem::path legacy = agent_info_path(id);
  const auto meta = platform::metadata(legacy);
  const std::string timestamp =
      detail::timestamp_of(meta ? meta->modified : std::chrono::system_clock::now());

  detail::Json content = detail::Json::object();
  if (auto text = detail::read_whole_file(legacy)) {
    if (auto parsed = parse_record(*text)) content = std::move(*parsed);
  }

  AgentInfo info;
  info.agent_id = std::string(id);
  info.last_started = timestamp;
  info.last_machine_name = machine_name();
  if (content.is_object()) {
    if (auto history = content.find("project_history"); history != content.end()) {
      info.project_history = detail::read_project_history(*history, timestamp);
    }
  }
  if (!info.project_history.empty()) info.last_project_name = info.project_history.front().name;
  info.machine_history.push_back({info.last_machine_name, timestamp, timestamp});
  return info;
}

std::string encode_agent_info(const AgentInfo& info) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["agent_id"] = clean(info.agent_id);
  record["last_started"] = clean(info.last_started);
  record["last_machine_name"] = clean(info.last_machine_name);
  if (info.last_project_name) record["last_project_name"] = clean(*info.last_project_name);

  auto machines = nlohmann::ordered_json::array();
  for (const auto& machine : info.machine_history) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["name"] = clean(machine.name);
    entry["first_seen"] = clean(machine.first_seen);
    entry["last_seen"] = clean(machine.last_seen);
    machines.push_back(std::move(entry));
  }
  record["machine_history"] = std::move(machines);

  auto projects = nlohmann::ordered_json::array();
  for (const auto& project : info.project_history) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["name"] = clean(project.name);
    entry["branch"] = clean(project.branch);
    entry["first_seen"] = clean(project.first_seen);
    entry["last_seen"] = clean(project.last_seen);
    projects.push_back(std::move(entry));
  }
  record["project_history"] = std::move(projects);

  // The library's compact dump is exactly the record's form: non-ASCII and '/' as they are,
  // only '"', '\\' and control characters escaped, the latter as \b \t \n \f \r or
  // lower-case \u00xx.
  return record.dump(-1, ' ', /*ensure_ascii=*/false,
                     nlohmann::ordered_json::error_handler_t::replace);
}

Result<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  // The record lives in the agent's worktree, whose files the remote decides: a fixed temporary
  // name there could be a link it planted, and the write would land wherever that points.
  return detail::replace_file(path, bytes);
}

}  // namespace orv
