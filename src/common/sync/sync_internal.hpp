// Pieces of the sync that the commit calls and the tests reach.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/limits.hpp"
#include "orv/sync.hpp"

namespace orv::detail {

// sync_branch for a sync that follows a commit of `payload`: its commands get the payload's
// allowance on top of their limit, since the push carries what the commit added.
SyncReport sync_branch_carrying(std::string_view branch, const std::filesystem::path& worktree,
                                const SyncOptions& options, limits::PayloadSize payload);

// record_sync_outcome, saying whether the record was saved.
Result<void, std::error_code> record_outcome(const Result<std::string, GitRunError>& outcome);

// Whether a failure's standard error says the remote repository does not exist.
bool says_remote_not_found(const GitRunError& error);

// The stored reason of a failure: "spawn-failed", "timeout", "nonzero: <standard error,
// trimmed>" or "io: <the error's text>".
std::string failure_reason(const GitRunError& error);

}  // namespace orv::detail
