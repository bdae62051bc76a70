/*
 * Keeps one TCP connection to the adapter host for the whole process, opened at the first request,
 * and sends requests over it one at a time under a mutex so each answer pairs with its request.
 * hostPort reads the port from the address file beside this DLL. Connection::Ask connects when
 * needed, sends the frame, then reads a four-byte header and the body. On any failure it drops the
 * socket so that the next request reconnects.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers:
#include <array>
#include <charconv>
#include <fstream>
#include <mutex>
#include <string>

#include "base/secret.h"
#include "tests/support/lab_adapter/host_connection.h"

namespace tvn::lab {
namespace {

// Set as both receive and send timeouts, so the bound applies to each send or recv call rather
// than to a whole request.
constexpr DWORD kTimeoutMs = 30000;  // creating an adapter starts wireguard-go
constexpr wchar_t kAddressFile[] = L"talvane-lab-adapter-host.txt";

// Only its address matters: it lies inside this DLL, so GetModuleHandleExW finds this module
// rather than the executable.
void ModuleMarker() {}

// The port in the address file beside this module.
std::optional<std::uint16_t> hostPort() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&ModuleMarker), &self))
    return std::nullopt;
  std::array<wchar_t, 1024> path{};
  const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return std::nullopt;
  std::wstring file(path.data(), length);
  const std::size_t slash = file.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return std::nullopt;
  file = file.substr(0, slash + 1) + kAddressFile;
  std::ifstream in(file.c_str());
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // A file written with Windows line endings leaves a carriage return that would otherwise end up
  // after the port digits.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  constexpr std::string_view kPrefix = "127.0.0.1:";
  if (!line.starts_with(kPrefix) || line.size() == kPrefix.size()) return std::nullopt;
  std::uint16_t port = 0;
  const char* first = line.data() + kPrefix.size();
  const char* last = line.data() + line.size();
  const auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last || port == 0) return std::nullopt;
  return port;
}

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Drop(); }

  std::optional<HostAnswer> Ask(MessageWriter& request, DWORD& failure) {
    const std::lock_guard lock(mu_);
    // Until a header has arrived, every failure counts as no host; after that it counts as a
    // malformed answer.
    failure = ERROR_CONNECTION_REFUSED;
    if (socket_ == INVALID_SOCKET && !Connect()) return std::nullopt;
    std::vector<std::uint8_t> frame = request.Frame();
    const bool sent = SendAll(frame);
    // The frame and the request body are wiped whether or not the send worked.
    SecureZero(frame);
    SecureZero(request.Body());
    std::array<std::uint8_t, 4> header{};
    if (!sent || !ReceiveAll(header)) {
      Drop();
      return std::nullopt;
    }
    failure = ERROR_INVALID_DATA;
    const std::optional<std::uint32_t> length = FrameBodyLength(header);
    // The body must hold at least the four-byte status, so the status read below always finds its
    // bytes.
    if (!length || *length < 4) {
      Drop();
      return std::nullopt;
    }
    HostAnswer answer;
    answer.body.resize(*length);
    if (!ReceiveAll(answer.body)) {
      Drop();
      return std::nullopt;
    }
    MessageReader reader(answer.body);
    answer.status = *reader.U32();
    return answer;
  }

 private:
  bool Connect() {
    const std::optional<std::uint16_t> port = hostPort();
    if (!port) return false;
    // Winsock is started at most once for this Connection and is never cleaned up.
    if (!started_) {
      WSADATA data;
      if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
      started_ = true;
    }
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) return false;
    const DWORD timeout = kTimeoutMs;
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
    setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      Drop();
      return false;
    }
    return true;
  }

  void Drop() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

  bool SendAll(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      // Each call moves at most 1 MiB so that the count fits send's int argument; a partial send
      // just advances the span.
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 20));
      const int sent = send(socket_, reinterpret_cast<const char*>(bytes.data()), chunk, 0);
      if (sent <= 0) return false;
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
  }

  bool ReceiveAll(std::span<std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 20));
      const int got = recv(socket_, reinterpret_cast<char*>(bytes.data()), chunk, 0);
      if (got <= 0) return false;
      bytes = bytes.subspan(static_cast<std::size_t>(got));
    }
    return true;
  }

  std::mutex mu_;
  SOCKET socket_ = INVALID_SOCKET;
  bool started_ = false;
};

Connection& host() {
  static Connection connection;
  return connection;
}

}  // namespace

std::optional<HostAnswer> AskHost(MessageWriter& request, DWORD& failure) {
  return host().Ask(request, failure);
}

}  // namespace tvn::lab
