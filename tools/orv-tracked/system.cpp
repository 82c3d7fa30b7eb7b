#include "system.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <streambuf>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cwchar>
#else
#include <unistd.h>
#endif

#include "platform/access.hpp"
#include "platform/standard_error.hpp"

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

namespace {

// A stream to a console: UTF-8 bytes written there would be read in the console's code page
// (mojibake, and a broken path for a `for /f` in cmd), so each line is handed to the console as
// UTF-16 (platform::write_console). A character split across two writes waits for its end.
class ConsoleBuffer : public std::streambuf {
 public:
  explicit ConsoleBuffer(int stream) : stream_(stream) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_.push_back(traits_type::to_char_type(c));
    if (c == '\n' || pending_.size() >= 4096) sync();
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    pending_.append(text, static_cast<std::size_t>(n));
    if (pending_.find('\n') != std::string::npos || pending_.size() >= 4096) sync();
    return n;
  }
  int sync() override {
    // The bytes of an incomplete last character: a lead byte and its continuation bytes.
    std::size_t complete = pending_.size();
    for (std::size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
      const auto byte = static_cast<unsigned char>(pending_[pending_.size() - back]);
      if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      if (length > back) complete = pending_.size() - back;
      break;
    }
    platform::write_console(stream_, std::string_view(pending_).substr(0, complete));
    pending_.erase(0, complete);
    return 0;
  }

 private:
  int stream_;
  std::string pending_;
};

}  // namespace

void use_binary_output() {
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
  // Never destroyed: the standard streams are flushed after every static object is gone.
  if (platform::is_console(1)) std::cout.rdbuf(new ConsoleBuffer(1));
  if (platform::is_console(2)) std::cerr.rdbuf(new ConsoleBuffer(2));
}

bool standard_output_is_terminal() {
  return _isatty(_fileno(stdout)) != 0;
}

#else

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void use_binary_output() {}

bool standard_output_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

#endif

bool readable_by_others(const std::filesystem::path& path) {
  return platform::readable_by_others(path);
}

std::string read_standard_input() {
#ifdef _WIN32
  // Bytes as they come: text mode would turn "\r\n" into "\n" and stop at a Ctrl-Z.
  (void)_setmode(_fileno(stdin), _O_BINARY);
#endif
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

}  // namespace orv::cli
