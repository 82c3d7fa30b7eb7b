// The text work behind starting a Windows child process: the command line, the environment
// block and the search for the program. It has no Win32 calls, so it is built and unit-tested on
// every platform; process_windows.cpp feeds it and hands the results to CreateProcessW.
//
// Windows text is UTF-16. These functions use char16_t so that they mean the same everywhere;
// the Windows runner copies to and from wchar_t (also 16 bits there) at its edges.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::platform::windows {

// Appends `argument` to `command_line` so that CommandLineToArgvW (and the Microsoft C runtime,
// which parses argv the same way) gives it back as exactly one unchanged argument.
void append_quoted_argument(std::u16string& command_line, std::u16string_view argument);

// The command line of a child: `program` as argv[0], then `args`. argv[0] is parsed by other
// rules than the rest (quotes only group, backslashes are never escapes), so it is quoted only
// when it is empty or holds white space, and cannot carry a double quote. Nothing when the
// program holds a double quote or any element holds a NUL, which no command line can express.
std::optional<std::u16string> build_command_line(std::u16string_view program,
                                                 const std::vector<std::u16string>& args);

// Three-way comparison of environment variable names (negative, zero, positive) with the order
// Windows gives them: case-insensitive, by UTF-16 code unit after upper-casing.
using NameCompare = int (*)(std::u16string_view, std::u16string_view);

// A NameCompare that upper-cases ASCII letters only. Windows upper-cases with its own table; the
// runner passes one that uses it. Exact for the ASCII names that programs actually use.
int compare_names_ascii(std::u16string_view a, std::u16string_view b);

using EnvOverrides = std::vector<std::pair<std::u16string, std::u16string>>;

// The environment block for CreateProcessW with CREATE_UNICODE_ENVIRONMENT.
//
// `inherited` is laid out as GetEnvironmentStringsW returns it: "name=value" entries, each
// ended by a NUL, the list ended by an empty entry (anything after it is ignored). Entries whose
// name equals an override's name (by `compare`) are dropped; each override is added, a later
// override of the same name replacing an earlier one. Hidden entries such as "=C:=C:\dir" (the
// per-drive current directories) are names starting with '=' and are kept. The result is sorted
// by name as CreateProcessW requires, each entry is NUL-terminated, and the block ends with one
// more NUL (an empty block is two NULs).
//
// Nothing when an override name is empty or holds '=' or NUL, or a value holds NUL.
std::optional<std::u16string> build_environment_block(std::u16string_view inherited,
                                                      const EnvOverrides& overrides,
                                                      NameCompare compare);

// The directories of a PATH value, in order: split at ';' except inside double quotes, the quotes
// removed (cmd.exe accepts "C:\a;b" as one directory), empty entries dropped.
std::vector<std::u16string> split_search_path(std::u16string_view path);

// The extensions of PATHEXT that CreateProcessW can start by itself, .COM and .EXE, in PATHEXT's
// order; both when PATHEXT is absent or names neither. Batch files are left out on purpose:
// cmd.exe would run them and re-parse the arguments by its own rules, not CommandLineToArgvW's.
std::vector<std::u16string> executable_extensions(std::optional<std::u16string_view> pathext);

// The file names to try, in order, for `program` in one directory: the name itself when it
// already ends in one of `extensions` (compared case-insensitively), else the name with each
// extension appended.
std::vector<std::u16string> candidate_file_names(std::u16string_view program,
                                                 const std::vector<std::u16string>& extensions);

// True when `program` names a file by path (it holds a '\', '/' or a drive colon) rather than a
// bare name to look for on the search path.
bool names_a_path(std::u16string_view program);

}  // namespace orv::platform::windows
