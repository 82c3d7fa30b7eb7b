// git.exe of the Windows tests under Wine: relays one git run to the build machine's git through
// git_bridge_server.py (which describes the protocol and the path translation), because Wine
// cannot start a Linux program from a Windows one.
//
// Sends the server's key, the arguments, the working directory, the environment and everything on
// standard input to the loopback port that git-bridge.port beside this program names (with the
// key), then writes the standard output and standard error that come back, byte for byte, and
// exits with git's exit code. When this program is stopped (a time-out ends its job), the server
// sees the connection close and stops git.
#include <winsock2.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/windows_support.hpp"

namespace {

using orv::platform::win::Conversion;
using orv::platform::win::wide_to_utf8;

constexpr int kBridgeFailed = 128;  // what git itself exits with for a fatal error

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "git bridge: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(kBridgeFailed);
}

std::string utf8(std::wstring_view text) {
  return wide_to_utf8(text, Conversion::kLossy).value_or(std::string());
}

void add_field(std::string& message, std::string_view data) {
  const auto size = static_cast<std::uint32_t>(data.size());
  for (int shift = 0; shift < 32; shift += 8)
    message += static_cast<char>((size >> shift) & 0xFF);
  message += data;
}

std::wstring own_directory() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::string request(std::string_view key) {
  std::string message;
  add_field(message, key);
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  add_field(message, std::to_string(count - 1));
  for (int i = 1; i < count; ++i)
    add_field(message, utf8(args[i]));
  ::LocalFree(args);

  std::wstring cwd(32768, L'\0');
  cwd.resize(::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  add_field(message, utf8(cwd));

  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0';
       entry += std::wstring_view(entry).size() + 1) {
    // Names starting with '=' are the hidden per-drive current directories.
    if (*entry != L'=') entries.push_back(utf8(entry));
  }
  ::FreeEnvironmentStringsW(block);
  add_field(message, std::to_string(entries.size()));
  for (const auto& entry : entries)
    add_field(message, entry);

  // The null device and a closed pipe both end with a failed or empty read.
  std::string input;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  char buffer[64 * 1024];
  DWORD got = 0;
  while (in != nullptr && in != INVALID_HANDLE_VALUE &&
         ::ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    input.append(buffer, got);
  }
  add_field(message, input);
  return message;
}

std::string receive_all(SOCKET connection) {
  std::string data;
  char buffer[64 * 1024];
  for (int got; (got = ::recv(connection, buffer, sizeof buffer, 0)) > 0;)
    data.append(buffer, static_cast<std::size_t>(got));
  return data;
}

// The fields of the reply: standard output, standard error, exit code.
std::vector<std::string> fields(std::string_view reply) {
  std::vector<std::string> result;
  while (reply.size() >= 4) {
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
      size |= static_cast<std::uint32_t>(static_cast<unsigned char>(reply[i])) << (8 * i);
    if (reply.size() - 4 < size) break;
    result.emplace_back(reply.substr(4, size));
    reply.remove_prefix(4 + size);
  }
  return result;
}

void write_all(DWORD which, const std::string& data) {
  HANDLE out = ::GetStdHandle(which);
  for (std::size_t done = 0; done < data.size();) {
    DWORD wrote = 0;
    if (!::WriteFile(out, data.data() + done, static_cast<DWORD>(data.size() - done), &wrote,
                     nullptr)) {
      return;  // nobody reads it any more
    }
    done += wrote;
  }
}

}  // namespace

int main() {
  std::ifstream port_file(std::filesystem::path(own_directory() + L"git-bridge.port"));
  int port = 0;
  std::string key;
  if (!(port_file >> port >> key)) fail("no port: is git_bridge_server.py running?");
  const std::string message = request(key);

  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) fail("no sockets");
  SOCKET connection = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (connection == INVALID_SOCKET ||
      ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("cannot connect to port " + std::to_string(port));
  }
  for (std::size_t sent = 0; sent < message.size();) {
    int n = ::send(connection, message.data() + sent, static_cast<int>(message.size() - sent), 0);
    if (n <= 0) fail("the server went away");
    sent += static_cast<std::size_t>(n);
  }
  const auto reply = fields(receive_all(connection));
  ::closesocket(connection);
  if (reply.size() != 3) fail("incomplete reply");
  write_all(STD_OUTPUT_HANDLE, reply[0]);
  write_all(STD_ERROR_HANDLE, reply[1]);
  return std::stoi(reply[2]);
}
