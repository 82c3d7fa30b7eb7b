// The C interface (orv/tracked.h) over the C++ API: each call checks its arguments, calls the
// library, and turns the outcome into a status, the thread's last error and a JSON text the
// caller frees with orv_tracked_free. Nothing thrown crosses it: every call catches everything.
#include "orv/tracked.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv/error_code.hpp"
#include "orv/git.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/status.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "orv/version.hpp"
#include "platform/fs.hpp"

namespace {

struct LastError {
  int status = ORV_TRACKED_OK;
  std::string message;
};

// Per thread, as the calls that set it: a host's threads never read each other's failure.
thread_local LastError last_error;

// A failure of this interface's own, told by status and message.
struct Failure {
  int status;
  std::string message;
};

int status_of(orv::ErrorCode code) {
  return -static_cast<int>(code);
}

int fail(int status, std::string message) {
  last_error.status = status;
  last_error.message = std::move(message);
  return status;
}

int fail(const orv::TrackedError& error) {
  return fail(status_of(error.code()), error.message());
}

int succeed() {
  last_error.status = ORV_TRACKED_OK;
  last_error.message.clear();
  return ORV_TRACKED_OK;
}

// A copy the caller owns, allocated with malloc so that orv_tracked_free needs nothing of the
// C++ runtime; nothing when `out` is NULL (the caller did not ask).
void hand_out(char** out, std::string_view text) {
  if (out == nullptr) return;
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  *out = copy;
}

void clear_out(char** out) {
  if (out != nullptr) *out = nullptr;
}

// Runs `body` with the C++ API's exceptions turned into statuses: FatalError (a broken
// environment) and memory exhaustion have codes of their own, anything else is the library's
// fault.
template <class Body>
int guarded(char** out, Body&& body) noexcept {
  try {
    clear_out(out);
    return body();
  } catch (const orv::FatalError& error) {
    return fail(ORV_TRACKED_EFATAL, error.what());
  } catch (const std::bad_alloc&) {
    // Assigning a message could itself fail: the fixed text needs no allocation when the
    // string's buffer is already large enough, and is dropped when not.
    last_error.status = ORV_TRACKED_ENOMEM;
    try {
      last_error.message = "out of memory";
    } catch (...) {
      last_error.message.clear();
    }
    return ORV_TRACKED_ENOMEM;
  } catch (const Failure& failure) {
    return fail(failure.status, failure.message);
  } catch (const std::exception& error) {
    try {
      return fail(ORV_TRACKED_EINTERNAL, std::string("internal error: ") + error.what());
    } catch (...) {
      last_error.status = ORV_TRACKED_EINTERNAL;
      return ORV_TRACKED_EINTERNAL;
    }
  } catch (...) {
    last_error.status = ORV_TRACKED_EINTERNAL;
    last_error.message.clear();
    return ORV_TRACKED_EINTERNAL;
  }
}

// A required text argument; `what` names it in the message.
std::string_view text_argument(const char* text, const char* what) {
  if (text == nullptr) throw Failure{ORV_TRACKED_EINVALID_ARGUMENT, std::string(what) + " is NULL"};
  return text;
}

orv::CommitOptions commit_options(const char* project_dir) {
  orv::CommitOptions options;
  if (project_dir != nullptr && *project_dir != '\0') {
    options.project_dir = orv::platform::path_from_utf8(project_dir);
  }
  return options;
}

std::string path_text(const std::filesystem::path& path) {
  return orv::platform::path_to_utf8_lossy(path);
}

template <class T>
int deliver(const orv::Result<T, orv::TrackedError>& result, char** out,
            std::string (*document)(const T&)) {
  if (!result) return fail(result.error());
  hand_out(out, document(*result));
  return succeed();
}

}  // namespace

extern "C" {

uint32_t orv_tracked_abi_version(void) {
  return (static_cast<uint32_t>(ORV_TRACKED_ABI_MAJOR) << 16) |
         static_cast<uint32_t>(ORV_TRACKED_ABI_MINOR);
}

const char* orv_tracked_version(void) {
  return ORV_TRACKED_VERSION_STRING;
}

const char* orv_tracked_status_name(int status) {
  switch (status) {
    case ORV_TRACKED_EINVALID_ARGUMENT:
      return "invalid_argument";
    case ORV_TRACKED_EFATAL:
      return "fatal";
    case ORV_TRACKED_ENOMEM:
      return "out_of_memory";
    case ORV_TRACKED_EINTERNAL:
      return "internal";
    default:
      break;
  }
  if (status > 0 || status < ORV_TRACKED_ESTORE_DAMAGED) return "unknown";
  // The library's names are static texts ending in NUL: string literals.
  return orv::error_code_name(static_cast<orv::ErrorCode>(-status)).data();
}

int orv_tracked_last_error(void) {
  return last_error.status;
}

const char* orv_tracked_last_error_message(void) {
  return last_error.message.c_str();
}

void orv_tracked_free(char* text) {
  std::free(text);
}

int orv_tracked_home(char** out_path) {
  return guarded(out_path, [&] {
    hand_out(out_path, path_text(orv::home_dir()));
    return succeed();
  });
}

int orv_tracked_ensure_agent(const char* agent, char** out_worktree) {
  return guarded(out_worktree, [&] {
    auto worktree = orv::ensure_worktree(text_argument(agent, "agent"));
    if (!worktree) return fail(worktree.error());
    hand_out(out_worktree, path_text(*worktree));
    return succeed();
  });
}

int orv_tracked_commit_files(const char* agent, const orv_tracked_file* files, size_t count,
                             const char* message, const char* project_dir, char** out_json) {
  return guarded(out_json, [&] {
    const std::string_view id = text_argument(agent, "agent");
    const std::string_view subject = text_argument(message, "message");
    if (files == nullptr && count > 0) {
      return fail(ORV_TRACKED_EINVALID_ARGUMENT, "files is NULL");
    }
    std::vector<orv::FileContent> contents;
    contents.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const orv_tracked_file& file = files[i];
      if (file.path == nullptr) {
        return fail(ORV_TRACKED_EINVALID_ARGUMENT, "files[" + std::to_string(i) + "].path is NULL");
      }
      if (file.bytes == nullptr && file.size > 0) {
        return fail(ORV_TRACKED_EINVALID_ARGUMENT,
                    "files[" + std::to_string(i) + "].bytes is NULL");
      }
      const char* bytes = static_cast<const char*>(file.bytes);
      contents.push_back({file.path, file.size > 0 ? std::string(bytes, file.size) : ""});
    }
    auto made = orv::commit_agent_files(id, contents, subject, commit_options(project_dir));
    if (!made) return fail(made.error());
    hand_out(out_json, orv::commit_outcome_json(id, *made));
    return succeed();
  });
}

int orv_tracked_commit_paths(const char* agent, const char* const* paths, size_t count,
                             const char* message, const char* project_dir, char** out_json) {
  return guarded(out_json, [&] {
    const std::string_view id = text_argument(agent, "agent");
    const std::string_view subject = text_argument(message, "message");
    if (paths == nullptr && count > 0) return fail(ORV_TRACKED_EINVALID_ARGUMENT, "paths is NULL");
    std::vector<std::string> names;
    names.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      if (paths[i] == nullptr) {
        return fail(ORV_TRACKED_EINVALID_ARGUMENT, "paths[" + std::to_string(i) + "] is NULL");
      }
      names.emplace_back(paths[i]);
    }
    auto made = orv::commit_agent_payload(id, names, subject, commit_options(project_dir));
    if (!made) return fail(made.error());
    hand_out(out_json, orv::commit_outcome_json(id, *made));
    return succeed();
  });
}

int orv_tracked_sync_agent(const char* agent, int ignore_backoff, char** out_json) {
  return guarded(out_json, [&] {
    const std::string_view id = text_argument(agent, "agent");
    auto report =
        orv::sync_agent_branch(id, orv::SyncOptions{.ignore_backoff = ignore_backoff != 0});
    if (!report) return fail(report.error());
    hand_out(out_json, orv::sync_report_json(id, *report));
    return succeed();
  });
}

int orv_tracked_sync_pending(int ignore_backoff, char** out_json) {
  return guarded(out_json, [&] {
    auto outcomes =
        orv::sync_pending_agents(orv::SyncOptions{.ignore_backoff = ignore_backoff != 0});
    return deliver(outcomes, out_json, &orv::pending_syncs_json);
  });
}

int orv_tracked_sync_status(const char* agent, char** out_json) {
  return guarded(out_json, [&] {
    std::optional<orv::AgentSyncState> state;
    if (agent != nullptr) {
      auto read = orv::agent_sync_state(agent);
      if (!read) return fail(read.error());
      state = std::move(*read);
    }
    hand_out(out_json, orv::sync_status_json(orv::load_sync_settings(), orv::store_origin_url(),
                                             state ? &*state : nullptr));
    return succeed();
  });
}

int orv_tracked_sync_enable(const char* url, char** out_json) {
  return guarded(out_json, [&] {
    const std::string remote(text_argument(url, "url"));
    auto saved = orv::update_sync_settings([&remote](orv::SyncSettings& record) {
      record.state = orv::SyncState::Enabled;
      record.remote_url = remote;
    });
    if (!saved) return fail(orv::TrackedError::io(saved.error()));
    // Every worktree shares the seed's configuration, and the library never changes an origin
    // that is already there: without this a new URL would be stored and never used.
    auto changed = orv::point_origin_at(remote);
    if (!changed) {
      return fail(status_of(changed.error().code()),
                  "sync is enabled, but the store's origin could not be changed: " +
                      changed.error().message());
    }
    hand_out(out_json, orv::sync_enable_json(remote, *changed));
    return succeed();
  });
}

int orv_tracked_sync_disable(void) {
  return guarded(nullptr, [&] {
    auto saved = orv::update_sync_settings(
        [](orv::SyncSettings& record) { record.state = orv::SyncState::Declined; });
    if (!saved) return fail(orv::TrackedError::io(saved.error()));
    return succeed();
  });
}

int orv_tracked_agents(char** out_json) {
  return guarded(out_json,
                 [&] { return deliver(orv::list_agents(), out_json, &orv::agents_json); });
}

int orv_tracked_agent_status(const char* agent, char** out_json) {
  return guarded(out_json, [&] {
    return deliver(orv::agent_status(text_argument(agent, "agent")), out_json,
                   &orv::agent_status_json);
  });
}

int orv_tracked_log(const char* agent, int64_t max_count, char** out_json) {
  return guarded(out_json, [&] {
    const std::string_view id = text_argument(agent, "agent");
    std::optional<std::uint64_t> limit;
    if (max_count >= 0) limit = static_cast<std::uint64_t>(max_count);
    auto commits = orv::agent_log(id, limit);
    if (!commits) return fail(commits.error());
    hand_out(out_json, orv::agent_log_json(id, *commits));
    return succeed();
  });
}

void orv_tracked_cancel(void) {
  orv::cancel_git_runs();
}

void orv_tracked_resume(void) {
  try {
    orv::resume_git_runs();
  } catch (...) {
    // Documented never to fail; should it throw all the same, nothing may cross into C.
  }
}

}  // extern "C"
