// Access control lists on Windows: a private directory is made with a protected list naming the
// current user alone, and a file's list is read entry by entry.
#include "platform/windows_support.hpp"
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "platform/access.hpp"

namespace orv::platform {
namespace {

// The security identifier of the user this process runs as, in its text form ("S-1-5-21-...").
std::wstring current_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  win::Handle token(raw);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::wstring text;
  std::string buffer(size, '\0');
  if (size == 0 ||
      !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return text;
  }
  wchar_t* sid = nullptr;
  if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    text = sid;
    ::LocalFree(sid);
  }
  return text;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return ::IsWellKnownSid(sid, type) != FALSE;
}

}  // namespace

Result<bool, std::error_code> create_private_directory(const std::filesystem::path& path) {
  const std::wstring user = current_user_sid();
  if (user.empty()) return unexpected(win::last_error());
  // P: protected, nothing inherited from the parent; OICI: files and directories made inside
  // inherit the entry; FA: full access.
  const std::wstring descriptor = L"D:P(A;OICI;FA;;;" + user + L")";
  PSECURITY_DESCRIPTOR security = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor.c_str(), SDDL_REVISION_1,
                                                              &security, nullptr)) {
    return unexpected(win::last_error());
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
  const BOOL made = ::CreateDirectoryW(win::system_path(path).c_str(), &attributes);
  const DWORD error = made ? ERROR_SUCCESS : ::GetLastError();
  ::LocalFree(security);
  if (made) return true;
  if (error == ERROR_ALREADY_EXISTS) return false;
  return unexpected(win::os_error(error));
}

bool readable_by_others(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  if (::GetNamedSecurityInfoW(win::system_path(path).c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &list, nullptr, &security) != ERROR_SUCCESS) {
    return false;
  }
  PSID user = nullptr;
  const std::wstring user_text = current_user_sid();
  if (!user_text.empty()) (void)::ConvertStringSidToSidW(user_text.c_str(), &user);

  constexpr ACCESS_MASK kReading = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  bool readable = list == nullptr;  // no list at all: everyone may do everything
  for (DWORD i = 0; !readable && list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(list, i, &entry)) continue;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    // Entries only for what is made inside do not apply to the file itself.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kReading) == 0) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    const bool own = (owner != nullptr && ::EqualSid(sid, owner)) ||
                     (user != nullptr && ::EqualSid(sid, user)) ||
                     is_well_known(sid, WinCreatorOwnerSid) ||
                     is_well_known(sid, WinLocalSystemSid) ||
                     is_well_known(sid, WinBuiltinAdministratorsSid);
    readable = !own;
  }
  if (user != nullptr) ::LocalFree(user);
  ::LocalFree(security);
  return readable;
}

}  // namespace orv::platform
