#include "common/sync/fetch_probe.hpp"

#include <cctype>

namespace orv::detail {
namespace {

// A local path rather than the scp form host:path: no colon, a slash before the first one, or a
// drive letter (as git for Windows reads one; elsewhere a one-letter host is not to be had).
bool local_not_ssh(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  const std::size_t slash = url.find('/');
  if (slash != std::string_view::npos && slash < colon) return true;
  return colon == 1 && std::isalpha(static_cast<unsigned char>(url[0]));
}

std::string anonymized(std::string_view url) {
  const std::size_t at = url.find('@');
  if (local_not_ssh(url) || at == std::string_view::npos) return std::string(url);
  const std::string_view after_at = url.substr(at + 1);
  const std::size_t scheme_end = url.find("://");
  std::size_t prefix = 0;
  if (scheme_end == std::string_view::npos) {
    // user@host:path keeps its user only when there is no path after a colon.
    if (after_at.find(':') == std::string_view::npos) return std::string(url);
  } else {
    for (std::size_t i = 0; i < scheme_end; ++i) {
      const char c = url[i];
      if (c != '+' && c != '.' && c != '-' && !std::isalnum(static_cast<unsigned char>(c))) {
        return std::string(url);
      }
    }
    // An '@' past the first slash is part of the path.
    const std::size_t slash = url.find('/', scheme_end + 3);
    if (slash != std::string_view::npos && slash < at) return std::string(url);
    prefix = scheme_end + 3;
  }
  return std::string(url.substr(0, prefix)) + std::string(after_at);
}

}  // namespace

std::string fetch_head_url(std::string_view url) {
  const std::string anonymous = anonymized(url);
  std::string_view shown = anonymous;
  while (!shown.empty() && shown.back() == '/')
    shown.remove_suffix(1);
  if (shown.size() > 5 && shown.ends_with(".git")) shown.remove_suffix(4);
  std::string out;
  for (char c : shown) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string fetch_head_record(std::string_view oid, std::string_view branch, std::string_view url) {
  std::string record(oid);
  record += "\t\tbranch '";
  record += branch;
  record += "' of ";
  record += fetch_head_url(url);
  record += '\n';
  return record;
}

}  // namespace orv::detail
