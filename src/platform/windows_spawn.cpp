#include "platform/windows_spawn.hpp"

#include <algorithm>

namespace orv::platform::windows {

using namespace std::string_view_literals;

namespace {

char16_t ascii_upper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool equal_ascii_case_insensitive(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && compare_names_ascii(a, b) == 0;
}

// The name of an environment entry: up to its first '=' that is not the leading character, so
// that the hidden "=C:=C:\dir" entries are named "=C:".
std::u16string_view name_of(std::u16string_view entry) {
  return entry.substr(0, entry.find(u'=', 1));
}

}  // namespace

void append_quoted_argument(std::u16string& command_line, std::u16string_view argument) {
  // Only space and tab separate arguments, but a line feed or vertical tab left bare confuses
  // other parsers of the same line, so those are quoted too.
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
    command_line.append(argument);
    return;
  }
  // Inside quotes, backslashes are literal except in front of a double quote, where each pair
  // stands for one backslash and an odd one out escapes the quote. So a run of backslashes is
  // doubled when a quote follows it: an embedded quote (plus one escaping backslash), or the
  // closing quote we add.
  command_line.push_back(u'"');
  std::size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      command_line.append(2 * backslashes + 1, u'\\');
    } else {
      command_line.append(backslashes, u'\\');
    }
    backslashes = 0;
    command_line.push_back(c);
  }
  command_line.append(2 * backslashes, u'\\');
  command_line.push_back(u'"');
}

std::optional<std::u16string> build_command_line(std::u16string_view program,
                                                 const std::vector<std::u16string>& args) {
  if (program.find_first_of(u"\"\0"sv) != std::u16string_view::npos) return std::nullopt;
  std::u16string line;
  if (program.empty() || program.find_first_of(u" \t") != std::u16string_view::npos) {
    line.push_back(u'"');
    line.append(program);
    line.push_back(u'"');
  } else {
    line.append(program);
  }
  for (const auto& arg : args) {
    if (arg.find(u'\0') != std::u16string::npos) return std::nullopt;
    line.push_back(u' ');
    append_quoted_argument(line, arg);
  }
  return line;
}

int compare_names_ascii(std::u16string_view a, std::u16string_view b) {
  std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    char16_t x = ascii_upper(a[i]), y = ascii_upper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::optional<std::u16string> build_environment_block(std::u16string_view inherited,
                                                      const EnvOverrides& overrides,
                                                      NameCompare compare) {
  for (const auto& [name, value] : overrides) {
    if (name.empty() || name.find_first_of(u"=\0"sv) != std::u16string::npos ||
        value.find(u'\0') != std::u16string::npos) {
      return std::nullopt;
    }
  }
  auto overridden = [&](std::u16string_view name) {
    return std::any_of(overrides.begin(), overrides.end(),
                       [&](const auto& kv) { return compare(name, kv.first) == 0; });
  };

  std::vector<std::u16string> entries;
  std::size_t pos = 0;
  while (pos < inherited.size()) {
    std::size_t end = inherited.find(u'\0', pos);
    if (end == std::u16string_view::npos) end = inherited.size();
    std::u16string_view entry = inherited.substr(pos, end - pos);
    if (entry.empty()) break;
    if (!overridden(name_of(entry))) entries.emplace_back(entry);
    pos = end + 1;
  }
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    // Named members, not a structured binding: clang 14 cannot capture a binding in a lambda.
    const auto& name = overrides[i].first;
    const auto& value = overrides[i].second;
    bool replaced_later =
        std::any_of(overrides.begin() + static_cast<std::ptrdiff_t>(i) + 1, overrides.end(),
                    [&](const auto& kv) { return compare(name, kv.first) == 0; });
    if (!replaced_later) entries.push_back(name + u"=" + value);
  }

  // CreateProcessW documents that the block must be sorted; a child's lookups may rely on it.
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    return compare(name_of(a), name_of(b)) < 0;
  });

  std::u16string block;
  for (const auto& entry : entries) {
    block.append(entry);
    block.push_back(u'\0');
  }
  if (block.empty()) block.push_back(u'\0');
  block.push_back(u'\0');
  return block;
}

std::vector<std::u16string> split_search_path(std::u16string_view path) {
  std::vector<std::u16string> directories;
  std::u16string current;
  bool quoted = false;
  for (char16_t c : path) {
    if (c == u'"') {
      quoted = !quoted;
    } else if (c == u';' && !quoted) {
      if (!current.empty()) directories.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) directories.push_back(std::move(current));
  return directories;
}

std::vector<std::u16string> executable_extensions(std::optional<std::u16string_view> pathext) {
  std::vector<std::u16string> found;
  if (pathext) {
    for (auto& ext : split_search_path(*pathext)) {
      bool runnable =
          equal_ascii_case_insensitive(ext, u".com") || equal_ascii_case_insensitive(ext, u".exe");
      bool seen = std::any_of(found.begin(), found.end(), [&](const auto& other) {
        return equal_ascii_case_insensitive(ext, other);
      });
      if (runnable && !seen) found.push_back(std::move(ext));
    }
  }
  if (found.empty()) found = {u".COM", u".EXE"};
  return found;
}

std::vector<std::u16string> candidate_file_names(std::u16string_view program,
                                                 const std::vector<std::u16string>& extensions) {
  for (const auto& ext : extensions) {
    if (program.size() > ext.size() &&
        equal_ascii_case_insensitive(program.substr(program.size() - ext.size()), ext)) {
      return {std::u16string(program)};
    }
  }
  std::vector<std::u16string> names;
  names.reserve(extensions.size());
  for (const auto& ext : extensions)
    names.push_back(std::u16string(program) + ext);
  return names;
}

bool names_a_path(std::u16string_view program) {
  return program.find_first_of(u"\\/:") != std::u16string_view::npos;
}

}  // namespace orv::platform::windows
