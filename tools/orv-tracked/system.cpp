#include "system.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cwchar>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orv::cli {

#ifdef _WIN32

std::vector<std::string> utf8_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < count; ++i) {
    const int length = static_cast<int>(std::wcslen(wide[i]));
    std::string arg(static_cast<std::size_t>(length) * 3, '\0');
    arg.resize(static_cast<std::size_t>(::WideCharToMultiByte(
        CP_UTF8, 0, wide[i], length, arg.data(), static_cast<int>(arg.size()), nullptr, nullptr)));
    args.push_back(std::move(arg));
  }
  ::LocalFree(wide);
  return args;
}

void use_binary_output() {
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
}

bool standard_output_is_terminal() {
  return _isatty(_fileno(stdout)) != 0;
}

bool readable_by_others(const std::filesystem::path&) {
  return false;
}

#else

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void use_binary_output() {}

bool standard_output_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

bool readable_by_others(const std::filesystem::path& path) {
  struct stat status {};
  // Follows a symbolic link: the library replaces the file a link names, not the link.
  if (::stat(path.c_str(), &status) != 0) return false;
  return (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

#endif

std::string read_standard_input() {
#ifdef _WIN32
  // Bytes as they come: text mode would turn "\r\n" into "\n" and stop at a Ctrl-Z.
  (void)_setmode(_fileno(stdin), _O_BINARY);
#endif
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

}  // namespace orv::cli
