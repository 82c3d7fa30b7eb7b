#include "common/sync/merge_text.hpp"

#include <algorithm>
#include <functional>
#include <vector>

namespace orv::detail {
namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    if (eol == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, eol + 1));
    text.remove_prefix(eol + 1);
  }
  return lines;
}

// A marker line: `size` times `c`, then the end of the line or a space and a label.
bool is_marker(std::string_view line, char c, int size) {
  const auto n = static_cast<std::size_t>(size);
  if (line.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (line[i] != c) return false;
  const std::string_view rest = line.substr(n);
  return rest.empty() || rest[0] == ' ' || rest[0] == '\n' || rest[0] == '\r';
}

}  // namespace

bool looks_binary(std::string_view bytes) {
  return bytes.substr(0, 8000).find('\0') != std::string_view::npos;
}

int marker_size_for(std::string_view a, std::string_view b, std::string_view c) {
  int longest = 0;
  for (std::string_view text : {a, b, c}) {
    for (std::string_view line : lines_of(text)) {
      if (line.empty()) continue;
      const char first = line[0];
      if (first != '<' && first != '=' && first != '>' && first != '|') continue;
      int run = 0;
      while (static_cast<std::size_t>(run) < line.size() && line[run] == first)
        ++run;
      longest = std::max(longest, run);
    }
  }
  return std::max(7, longest + 1);
}

std::optional<std::string> settle_conflicts(std::string_view merged, int marker_size) {
  enum class In { Text, Ours, Base, Theirs } in = In::Text;
  std::string out, ours, theirs;
  bool base_empty = true;
  for (std::string_view line : lines_of(merged)) {
    switch (in) {
      case In::Text:
        if (is_marker(line, '<', marker_size)) {
          in = In::Ours;
          ours.clear();
          theirs.clear();
          base_empty = true;
        } else {
          out += line;
        }
        break;
      case In::Ours:
        if (is_marker(line, '|', marker_size)) {
          in = In::Base;
        } else if (is_marker(line, '=', marker_size)) {
          return std::nullopt;  // no common-ancestor part: not the diff3 form
        } else {
          ours += line;
        }
        break;
      case In::Base:
        if (is_marker(line, '=', marker_size)) {
          in = In::Theirs;
        } else {
          base_empty = false;
        }
        break;
      case In::Theirs:
        if (is_marker(line, '>', marker_size)) {
          if (base_empty) {
            // Both sides inserted here: keep both, the remote's lines first. A last line
            // without its line feed would run into the agent's first.
            if (!ours.empty() && ours.back() != '\n' && !theirs.empty()) ours += '\n';
            out += ours;
          }
          out += theirs;
          in = In::Text;
        } else {
          theirs += line;
        }
        break;
    }
  }
  if (in != In::Text) return std::nullopt;
  return out;
}

namespace {

// A shell glob as git's attribute patterns use it: '*' and '?' never match a '/' when
// `pathname` is set, "[...]" a class ("[!...]" or "[^...]" its complement), '\\' escapes.
// Patterns come from `.gitattributes` files a remote can write: the match walks the pattern
// once, keeping the set of text positions reached so far, so that it costs at most the
// pattern's length times the text's, whatever the stars (trying each split in turn backtracks
// exponentially on a pattern such as "*?*?*?..."), and it uses no recursion.
bool glob(std::string_view pattern, std::string_view text, bool pathname) {
  const std::size_t n = text.size();
  std::vector<char> reached(n + 1, 0), next(n + 1, 0);
  reached[0] = 1;
  while (!pattern.empty()) {
    const char p = pattern[0];
    if (p == '*') {
      while (!pattern.empty() && pattern[0] == '*')
        pattern.remove_prefix(1);
      // Every position at or after one reached, without passing a '/' under `pathname`.
      bool run = false;
      for (std::size_t j = 0; j <= n; ++j) {
        if (j > 0 && pathname && text[j - 1] == '/') run = false;
        if (reached[j]) run = true;
        next[j] = run;
      }
      reached.swap(next);
      continue;
    }
    // One character of the text: a test for it, and the pattern's length it takes.
    std::size_t used = 1;
    std::function<bool(char)> accepts;
    if (p == '?') {
      accepts = [pathname](char c) { return !(pathname && c == '/'); };
    } else if (p == '[') {
      std::size_t i = 1;
      const bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
      if (negate) ++i;
      const std::size_t first = i;
      for (; i < pattern.size() && (pattern[i] != ']' || i == first); ++i) {
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') i += 2;
      }
      if (i >= pattern.size()) return false;  // no closing bracket
      const std::string_view members = pattern.substr(first, i - first);
      used = i + 1;
      accepts = [members, negate, pathname](char c) {
        bool matched = false;
        for (std::size_t k = 0; k < members.size(); ++k) {
          if (k + 2 < members.size() && members[k + 1] == '-') {
            if (members[k] <= c && c <= members[k + 2]) matched = true;
            k += 2;
          } else if (members[k] == c) {
            matched = true;
          }
        }
        return matched != negate && !(pathname && c == '/');
      };
    } else {
      char literal = p;
      if (p == '\\' && pattern.size() > 1) {
        literal = pattern[1];
        used = 2;
      }
      accepts = [literal](char c) { return c == literal; };
    }
    next[0] = 0;
    bool any = false;
    for (std::size_t j = 0; j < n; ++j) {
      next[j + 1] = reached[j] && accepts(text[j]);
      any = any || next[j + 1];
    }
    if (!any) return false;
    reached.swap(next);
    pattern.remove_prefix(used);
  }
  return reached[n] != 0;
}

// One attribute line's pattern against a path relative to its file's directory.
bool pattern_matches(std::string pattern, std::string_view relative) {
  if (pattern.empty()) return false;
  if (pattern.back() == '/') return false;  // directories only: attributes never apply
  bool anchored = pattern.find('/') != std::string::npos;
  if (pattern.starts_with("**/")) {
    pattern.erase(0, 3);
    anchored = pattern.find('/') != std::string::npos;
    if (!anchored) {
      const std::size_t slash = relative.rfind('/');
      const std::string name(slash == std::string_view::npos ? relative
                                                             : relative.substr(slash + 1));
      return glob(pattern, name, false);
    }
  }
  if (pattern[0] == '/') pattern.erase(0, 1);
  if (!anchored) {
    const std::size_t slash = relative.rfind('/');
    const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    return glob(pattern, name, false);
  }
  return glob(pattern, relative, true);
}

// Whether one attribute word keeps a file whole.
bool keeps_whole(std::string_view word) {
  return word == "binary" || word == "-text" || word == "-merge" || word == "-diff" ||
         word == "merge" || word.starts_with("merge=");
}

}  // namespace

bool attributes_keep_whole(std::string_view path,
                           const std::map<std::string, std::string>& attribute_files) {
  for (const auto& [dir, text] : attribute_files) {
    std::string_view relative = path;
    if (!dir.empty()) {
      if (!path.starts_with(dir) || path.size() <= dir.size() || path[dir.size()] != '/') continue;
      relative = path.substr(dir.size() + 1);
    }
    for (std::string_view line : lines_of(text)) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
      const std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos || line[start] == '#') continue;
      line.remove_prefix(start);
      const std::size_t end = line.find_first_of(" \t");
      if (end == std::string_view::npos) continue;
      if (!pattern_matches(std::string(line.substr(0, end)), relative)) continue;
      std::string_view words = line.substr(end);
      while (!words.empty()) {
        const std::size_t from = words.find_first_not_of(" \t");
        if (from == std::string_view::npos) break;
        words.remove_prefix(from);
        const std::size_t to = words.find_first_of(" \t");
        if (keeps_whole(words.substr(0, to))) return true;
        if (to == std::string_view::npos) break;
        words.remove_prefix(to);
      }
    }
  }
  return false;
}

}  // namespace orv::detail
