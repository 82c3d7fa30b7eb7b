// File metadata, whole-file reads, replacing renames and path text on Windows.
//
// Metadata comes from a handle opened for attributes only, with and without
// FILE_FLAG_OPEN_REPARSE_POINT. Opening for attributes alone is not stopped by other processes'
// sharing modes, and FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ratio>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/windows_support.hpp"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

enum class Links { kFollow, kDoNotFollow };

// How long a read or a rename waits out another process that holds the file without sharing
// it: long enough for a reader through the C runtime or a virus scanner to let go (such holds
// last milliseconds), short enough that a file held for good fails the call soon.
constexpr auto kSharingWait = 1s;

bool names_a_directory(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(win::system_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Runs `attempt` (which gives ERROR_SUCCESS or the error of its Win32 call) until it succeeds,
// fails otherwise than by another process's hold on `path`, or kSharingWait has passed. A file
// that another process holds without sharing, or that is being deleted or replaced, gives a
// sharing violation or "access denied"; so does a directory, which no waiting changes.
template <typename Attempt>
DWORD retry_while_held(const std::filesystem::path& path, Attempt attempt) {
  const auto deadline = std::chrono::steady_clock::now() + kSharingWait;
  auto pause = 1ms;
  for (;;) {
    const DWORD error = attempt();
    const bool held = error == ERROR_SHARING_VIOLATION ||
                      (error == ERROR_ACCESS_DENIED && !names_a_directory(path));
    if (!held || std::chrono::steady_clock::now() >= deadline) return error;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, 16ms);
  }
}

// Symbolic links and junctions are name surrogates: they stand for another name. Other reparse
// points (deduplicated or cloud-backed files, for instance) stand for their own content.
FileKind kind_of(DWORD attributes, DWORD reparse_tag, Links links) {
  if (links == Links::kDoNotFollow && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      IsReparseTagNameSurrogate(reparse_tag)) {
    return FileKind::kSymlink;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kDirectory : FileKind::kRegular;
}

FileMeta make_meta(FileKind kind, DWORD size_high, DWORD size_low, const FILETIME& written) {
  FileMeta meta;
  meta.kind = kind;
  meta.size = (static_cast<std::uint64_t>(size_high) << 32) | size_low;
  meta.modified = win::to_time_point(written);
  return meta;
}

// A few files, such as pagefile.sys, cannot be opened even for attributes. Their directory entry
// still describes them, except when the entry is a link that we were asked to follow.
Result<FileMeta, std::error_code> query_directory_entry(const std::filesystem::path& path,
                                                        Links links, DWORD open_error) {
  WIN32_FIND_DATAW entry;
  HANDLE search = ::FindFirstFileExW(win::system_path(path).c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return unexpected(win::os_error(open_error));
  ::FindClose(search);
  // For a reparse point, dwReserved0 holds its tag.
  FileKind kind = kind_of(entry.dwFileAttributes, entry.dwReserved0, Links::kDoNotFollow);
  if (kind == FileKind::kSymlink && links == Links::kFollow) {
    return unexpected(win::os_error(open_error));
  }
  return make_meta(kind, entry.nFileSizeHigh, entry.nFileSizeLow, entry.ftLastWriteTime);
}

Result<FileMeta, std::error_code> query(const std::filesystem::path& path, Links links) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (links == Links::kDoNotFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  win::Handle file(::CreateFileW(win::system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, flags, nullptr));
  if (!file.valid()) {
    DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) return query_directory_entry(path, links, error);
    return unexpected(win::os_error(error));
  }
  // Devices (NUL, CON, a named pipe) open fine but have no file information.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return FileMeta{};

  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.get(), &info)) return unexpected(win::last_error());
  DWORD tag = 0;
  if (links == Links::kDoNotFollow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag_info;
    if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag_info,
                                        sizeof tag_info)) {
      return unexpected(win::last_error());
    }
    tag = tag_info.ReparseTag;
  }
  return make_meta(kind_of(info.dwFileAttributes, tag, links), info.nFileSizeHigh,
                   info.nFileSizeLow, info.ftLastWriteTime);
}

// Renames `from` over `to` with POSIX semantics (Windows 10 1607 and later, on NTFS): the target
// may be open in another process with delete sharing (an editor, a `Get-Content -Wait`, a
// reader of this library), which makes MoveFileExW fail with "access denied". Where the system
// or the file system does not offer it, MoveFileExW does the rename.
// `to` is absolute: the call has no directory to resolve a relative name against.
// (mingw declares FileRenameInfoEx, 22 in the system's enumeration, only for a later target.)
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
DWORD rename_over(const std::wstring& from, const std::wstring& to,
                  DWORD fallback_flags = MOVEFILE_REPLACE_EXISTING) {
  win::Handle file(::CreateFileW(
      from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  DWORD error = file.valid() ? ERROR_SUCCESS : ::GetLastError();
  if (error == ERROR_SUCCESS) {
    // FILE_RENAME_INFO ends in the name; the Flags member shares ReplaceIfExists's place.
    const std::size_t name_bytes = to.size() * sizeof(wchar_t);
    std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    const DWORD flags =
        0x1 /* FILE_RENAME_FLAG_REPLACE_IF_EXISTS */ | 0x2 /* FILE_RENAME_FLAG_POSIX_SEMANTICS */;
    std::memcpy(buffer.data(), &flags, sizeof flags);
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, to.data(), name_bytes);
    error = ::SetFileInformationByHandle(file.get(), kFileRenameInfoEx, info,
                                         static_cast<DWORD>(buffer.size()))
                ? ERROR_SUCCESS
                : ::GetLastError();
    file.reset();
  }
  switch (error) {
    case ERROR_INVALID_PARAMETER:  // before Windows 10 1607: no FileRenameInfoEx
    case ERROR_NOT_SUPPORTED:      // FAT, network shares
    case ERROR_INVALID_FUNCTION:   // file systems that know no such request
    case ERROR_CALL_NOT_IMPLEMENTED:
      break;
    default:
      return error;
  }
  return ::MoveFileExW(from.c_str(), to.c_str(), fallback_flags) ? ERROR_SUCCESS : ::GetLastError();
}

}  // namespace

Result<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  win::Handle file;
  const std::wstring name = win::system_path(path);
  const DWORD opened = retry_while_held(path, [&] {
    file = win::Handle(::CreateFileW(name.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.valid() ? ERROR_SUCCESS : ::GetLastError();
  });
  if (opened != ERROR_SUCCESS) {
    // CreateFileW refuses a directory with "access denied".
    if (names_a_directory(path)) return unexpected(std::make_error_code(std::errc::is_a_directory));
    return unexpected(win::os_error(opened));
  }
  // Devices (NUL, CON, a named pipe) open fine but are no files.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // Read straight into the result (see fs_posix.cpp): no buffer on a thread's stack.
  LARGE_INTEGER expected{};
  std::size_t room = 4096;
  if (::GetFileSizeEx(file.get(), &expected))
    room = static_cast<std::size_t>(expected.QuadPart) + 1;
  std::string bytes(room, '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == bytes.size()) bytes.resize(bytes.size() * 2);
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - size, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(file.get(), bytes.data() + size, ask, &got, nullptr)) {
      return unexpected(win::last_error());
    }
    if (got == 0) {
      bytes.resize(size);
      return bytes;
    }
    size += got;
  }
}

namespace {

// Writes the new content under a name of its own; the handle is closed before returning, and
// the file removed again when it was made but could not be written.
std::error_code write_exclusive(const std::filesystem::path& temporary, std::string_view bytes,
                                const ReplaceOptions& options) {
  // CREATE_NEW: only a file this call creates is written, never one (or a link, or a junction)
  // that someone put at the name first. No sharing: nobody reads a name nobody knows yet.
  const HANDLE file =
      ::CreateFileW(win::system_path(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win::last_error();
  const auto fail = [&](std::error_code error) {
    ::CloseHandle(file);
    (void)::DeleteFileW(win::system_path(temporary).c_str());
    return error;
  };
  // Permission bits mean nothing here but the read-only attribute, which a new file must never
  // take (say, from the read-only file it replaces): a read-only file can be neither renamed over
  // its target nor removed when that fails. A private file is private through its directory's
  // access control list, which it inherits.
  (void)options.permissions;
  for (std::size_t written = 0; written < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(file, bytes.data() + written, chunk, &put, nullptr)) {
      return fail(win::last_error());
    }
    written += put;
  }
  // Before the rename, or a power cut can leave the new name on an empty file.
  if (options.durable && !::FlushFileBuffers(file)) return fail(win::last_error());
  if (!::CloseHandle(file)) {
    const std::error_code closed = win::last_error();
    (void)::DeleteFileW(win::system_path(temporary).c_str());
    return closed;
  }
  return {};
}

}  // namespace

std::error_code replace_file_durably(const std::filesystem::path& target, std::string_view bytes,
                                     const ReplaceOptions& options) {
  // A name taken between the choice and the creation makes CREATE_NEW fail: then a new name, a
  // few times, rather than write through what is there.
  std::filesystem::path temporary;
  std::error_code written;
  for (int attempt = 0; attempt < 8; ++attempt) {
    temporary = temporary_name_beside(target);
    written = write_exclusive(temporary, bytes, options);
    if (written != win::os_error(ERROR_FILE_EXISTS) &&
        written != win::os_error(ERROR_ALREADY_EXISTS)) {
      break;
    }
  }
  if (written) return written;
  // The rename with POSIX semantics where the system has it (a target held open with delete
  // sharing is replaced too; NTFS journals the rename), else MoveFileExW, whose
  // MOVEFILE_WRITE_THROUGH returns once the move is on the disk.
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (options.durable ? MOVEFILE_WRITE_THROUGH : 0);
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(target, failed);
  const std::wstring from = win::system_path(temporary);
  const std::wstring to = win::system_path(failed ? target : absolute);
  const DWORD error = retry_while_held(target, [&] { return rename_over(from, to, flags); });
  if (error == ERROR_SUCCESS) return {};
  (void)::DeleteFileW(from.c_str());
  // MoveFileExW refuses a directory as the target with "access denied".
  if (error == ERROR_ACCESS_DENIED && names_a_directory(target)) {
    return std::make_error_code(std::errc::is_a_directory);
  }
  return win::os_error(error);
}

std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  const std::wstring source = win::system_path(from);
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(to, failed);
  const std::wstring target = win::system_path(failed ? to : absolute);
  const DWORD error = retry_while_held(to, [&] { return rename_over(source, target); });
  if (error == ERROR_SUCCESS) return {};
  // MoveFileExW refuses a directory as the target with "access denied".
  if (error == ERROR_ACCESS_DENIED && names_a_directory(to)) {
    return std::make_error_code(std::errc::is_a_directory);
  }
  return win::os_error(error);
}

Result<std::vector<std::filesystem::path>, std::error_code> directory_entries(
    const std::filesystem::path& dir) {
  std::wstring pattern = win::system_path(dir);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    // As std::filesystem's iterator reports them, which callers compare with std::errc.
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    const DWORD attributes = ::GetFileAttributesW(win::system_path(dir).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    return unexpected(win::os_error(error));
  }
  std::vector<std::filesystem::path> names;
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.emplace_back(std::wstring(name));
    if (!::FindNextFileW(search, &found)) {
      error = ::GetLastError();
      break;
    }
  }
  ::FindClose(search);
  if (error != ERROR_NO_MORE_FILES) return unexpected(win::os_error(error));
  return names;
}

std::error_code remove_entry(const std::filesystem::path& path) {
  const std::wstring name = win::system_path(path);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::last_error();
  // A link to a directory is itself a directory entry and is removed as one.
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (directory ? ::RemoveDirectoryW(name.c_str()) : ::DeleteFileW(name.c_str())) return {};
  return win::last_error();
}

std::error_code create_directories(const std::filesystem::path& path) {
  // The missing directories, deepest first. std::filesystem::create_directories cannot be given
  // the extended-length form: it takes "\\?" for a server name.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = path; !at.empty() && !names_a_directory(at);
       at = at.parent_path()) {
    missing.push_back(at);
    if (at.parent_path() == at || !at.has_relative_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!it->has_relative_path()) continue;  // a drive or a share: nothing to create
    if (::CreateDirectoryW(win::system_path(*it).c_str(), nullptr)) continue;
    const DWORD error = ::GetLastError();
    // Another process may have made it meanwhile.
    if (error == ERROR_ALREADY_EXISTS && names_a_directory(*it)) continue;
    return win::os_error(error);
  }
  return {};
}

Result<FileMeta, std::error_code> metadata(const std::filesystem::path& path) {
  return query(path, Links::kFollow);
}

Result<FileMeta, std::error_code> symlink_metadata(const std::filesystem::path& path) {
  return query(path, Links::kDoNotFollow);
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  return win::wide_to_utf8(path.native(), win::Conversion::kLossy).value_or(std::string());
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  return win::wide_to_utf8(path.native(), win::Conversion::kStrict);
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(
      win::utf8_to_wide(text, win::Conversion::kLossy).value_or(std::wstring()));
}

void keep_standard_descriptors_open() noexcept {
  // A process without standard handles gets null ones from the system; nothing to do.
}

namespace {

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// CON, PRN, AUX, NUL, COM0-9, LPT0-9 (and the superscript digits Windows also takes), CONIN$,
// CONOUT$: a device whatever follows after a dot, and with spaces before it.
bool device_name(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ')
    base.pop_back();
  for (char& c : base)
    c = ascii_upper(c);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
      base == "CONOUT$") {
    return true;
  }
  if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(base).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') {
    return false;
  }
  for (unsigned char c : name) {
    if (c < 0x20 ||
        std::string_view("\\:<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return !device_name(name);
}

}  // namespace

bool worktree_can_hold(std::string_view git_path) {
  for (;;) {
    const std::size_t slash = git_path.find('/');
    if (!plain_name(git_path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    git_path.remove_prefix(slash + 1);
  }
}

bool restricts_file_names() {
  return true;
}

}  // namespace orv::platform
