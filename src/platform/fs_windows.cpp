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
#include <fstream>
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
  HANDLE search = ::FindFirstFileExW(win::system_path(path).c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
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
DWORD rename_over(const std::wstring& from, const std::wstring& to) {
  win::Handle file(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                 nullptr));
  DWORD error = file.valid() ? ERROR_SUCCESS : ::GetLastError();
  if (error == ERROR_SUCCESS) {
    // FILE_RENAME_INFO ends in the name; the Flags member shares ReplaceIfExists's place.
    const std::size_t name_bytes = to.size() * sizeof(wchar_t);
    std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    const DWORD flags = 0x1 /* FILE_RENAME_FLAG_REPLACE_IF_EXISTS */ |
                        0x2 /* FILE_RENAME_FLAG_POSIX_SEMANTICS */;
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
    case ERROR_INVALID_PARAMETER:   // before Windows 10 1607: no FileRenameInfoEx
    case ERROR_NOT_SUPPORTED:       // FAT, network shares
    case ERROR_INVALID_FUNCTION:    // file systems that know no such request
    case ERROR_CALL_NOT_IMPLEMENTED:
      break;
    default:
      return error;
  }
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? ERROR_SUCCESS
                                                                          : ::GetLastError();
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
  std::string bytes;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.get(), &size)) bytes.reserve(static_cast<std::size_t>(size.QuadPart));
  char chunk[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
      return unexpected(win::last_error());
    }
    if (got == 0) return bytes;
    bytes.append(chunk, got);
  }
}

std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                 std::optional<std::filesystem::perms> permissions) {
  // The C runtime's errno from a failed stream call is the best the stream gives.
  auto stream_error = [] {
    return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  };
  // Permission bits mean nothing here but the read-only attribute, which a new file must never
  // take (say, from the read-only file it replaces): a read-only file can be neither renamed over
  // its target nor removed when that fails. A private file is private through its directory's
  // access control list, which it inherits.
  (void)permissions;
  errno = 0;
  std::ofstream out(std::filesystem::path(win::system_path(path)),
                    std::ios::binary | std::ios::trunc);
  if (!out) return stream_error();
  errno = 0;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A full disk may only show when the buffer is flushed, so the close is checked too.
  out.close();
  if (out.fail()) return stream_error();
  return {};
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

}  // namespace orv::platform
