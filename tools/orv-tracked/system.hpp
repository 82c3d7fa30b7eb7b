// What orv-tracked asks of the operating system itself; everything else goes through the
// library. One function each, with the POSIX and Windows answers side by side.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orv::cli {

// Whether standard output is a terminal (a person reading) rather than a pipe or a file (a
// script reading).
bool standard_output_is_terminal();

// Whether users other than the file's owner may read the file: a read permission for its group
// or for others (POSIX), an entry of its access control list for another account (Windows; see
// src/platform/access.hpp). False when the file cannot be examined.
bool readable_by_others(const std::filesystem::path& path);

// The arguments after the program name, as UTF-8. On Windows the C runtime's argv went through
// the ANSI code page, which cannot hold every character; the wide command line holds them all.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Makes what the tool writes the same bytes on every platform: standard output and error in text
// mode would turn each line feed into CR LF on Windows, and scripts would read different text.
// On Windows a stream that is a console is written as UTF-16 text instead, which the console
// shows whatever its code page.
void use_binary_output();

// All of standard input, byte for byte.
std::string read_standard_input();

}  // namespace orv::cli
