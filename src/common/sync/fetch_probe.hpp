// What a fetch of one branch that brings nothing new leaves behind: FETCH_HEAD, which the sync
// writes itself when a look at the remote shows that the branch is where it was last seen.
#pragma once

#include <string>
#include <string_view>

namespace orv::detail {

// The remote's URL as git writes it into FETCH_HEAD: a user name and password before the host
// left out, trailing slashes and a final ".git" dropped, line feeds written as "\n".
std::string fetch_head_url(std::string_view url);

// FETCH_HEAD after `git fetch <remote> <branch>` of a branch at `oid` from `url`.
std::string fetch_head_record(std::string_view oid, std::string_view branch, std::string_view url);

}  // namespace orv::detail
