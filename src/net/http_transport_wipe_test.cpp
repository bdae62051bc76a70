// The transport's own copies of a request's header fields and body are zeroed
// before their memory goes back to the heap.
//
// This test program replaces the C++ heap (and, natively, libcurl's memory
// functions) with ones that put a small header in front of every block. A
// block allocated by a thread while it is watching is searched, when it is
// freed, for the bearer token and a marker in the request body, in UTF-8 and
// in UTF-16 (WinHTTP takes header fields as wide text). Only the calling
// thread watches, so the test server's own copies, made on its threads, do
// not count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/secret.h"
#include "net/http_transport.h"
#include "tests/support/http_server.h"

#if !defined(_WIN32)
#include <curl/curl.h>
#endif

namespace {

// Long enough that no copy fits in a string's inline buffer.
constexpr std::string_view kToken = "tvn-wipe-check-token-7f3a91c2d4e5b6a7980f1e2d3c4b5a69";
constexpr std::string_view kBodyMarker = "tvn-wipe-check-body-0e9d8c7b6a5f4e3d2c1b0a99887766";

enum class Heap : std::uint32_t {
  kCxx,           // operator new
  kCurlInternal,  // libcurl's malloc, calloc and realloc
  kCurlStrdup,    // libcurl's strdup: the header lines curl_slist_append copies
};

struct alignas(16) BlockHeader {
  std::size_t size;
  Heap heap;
  bool watched;
};
constexpr std::size_t kHeaderSize = sizeof(BlockHeader);
static_assert(kHeaderSize == 16);

thread_local bool t_watching = false;

// What the watched frees found. Only atomics: the frees happen on any thread.
std::atomic<int> g_live_watched{0};
std::atomic<int> g_dirty[3] = {0, 0, 0};

bool HasNarrow(const unsigned char* data, std::size_t size, std::string_view needle) {
  const std::string_view haystack(reinterpret_cast<const char*>(data), size);
  return haystack.find(needle) != std::string_view::npos;
}

// UTF-16LE of an ASCII needle.
bool HasWide(const unsigned char* data, std::size_t size, std::string_view needle) {
  const std::size_t length = needle.size() * 2;
  for (std::size_t start = 0; start + length <= size; ++start) {
    bool match = true;
    for (std::size_t i = 0; i < needle.size() && match; ++i)
      match = data[start + 2 * i] == static_cast<unsigned char>(needle[i]) &&
              data[start + 2 * i + 1] == 0;
    if (match) return true;
  }
  return false;
}

bool HoldsSecret(const void* block, std::size_t size) {
  const auto* data = static_cast<const unsigned char*>(block);
  for (const std::string_view needle : {kToken, kBodyMarker})
    if (HasNarrow(data, size, needle) || HasWide(data, size, needle)) return true;
  return false;
}

void* Allocate(std::size_t size, Heap heap, bool watched) {
  void* raw = std::malloc(size + kHeaderSize);
  if (raw == nullptr) return nullptr;
  auto* header = static_cast<BlockHeader*>(raw);
  header->size = size;
  header->heap = heap;
  header->watched = watched;
  if (watched) g_live_watched.fetch_add(1);
  return static_cast<char*>(raw) + kHeaderSize;
}

BlockHeader* HeaderOf(void* block) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - kHeaderSize);
}

void Release(void* block) {
  if (block == nullptr) return;
  BlockHeader* header = HeaderOf(block);
  if (header->watched) {
    if (HoldsSecret(block, header->size)) g_dirty[static_cast<int>(header->heap)].fetch_add(1);
    g_live_watched.fetch_sub(1);
  }
  std::free(header);
}

void* AllocateCxx(std::size_t size) {
  void* block = Allocate(size, Heap::kCxx, t_watching);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

#if !defined(_WIN32)
void* CurlMalloc(std::size_t size) {
  return Allocate(size, Heap::kCurlInternal, t_watching);
}
void CurlFree(void* block) {
  Release(block);
}
void* CurlCalloc(std::size_t count, std::size_t size) {
  void* block = CurlMalloc(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}
// A moving realloc leaves the old bytes behind, so it is always done as a
// move: the old block is searched as it is freed.
void* CurlRealloc(void* old, std::size_t size) {
  if (old == nullptr) return CurlMalloc(size);
  const BlockHeader* header = HeaderOf(old);
  void* block = Allocate(size, Heap::kCurlInternal, header->watched || t_watching);
  if (block == nullptr) return nullptr;
  std::memcpy(block, old, std::min(size, header->size));
  Release(old);
  return block;
}
char* CurlStrdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  void* block = Allocate(size, Heap::kCurlStrdup, t_watching);
  if (block != nullptr) std::memcpy(block, text, size);
  return static_cast<char*>(block);
}

// libcurl takes its memory functions before anything initialises it.
class CurlMemory : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(curl_global_init_mem(CURL_GLOBAL_DEFAULT, &CurlMalloc, &CurlFree, &CurlRealloc,
                                   &CurlStrdup, &CurlCalloc),
              CURLE_OK);
  }
};
[[maybe_unused]] ::testing::Environment* const kCurlMemory =
    ::testing::AddGlobalTestEnvironment(new CurlMemory);
#endif

}  // namespace

void* operator new(std::size_t size) {
  return AllocateCxx(size);
}
void* operator new[](std::size_t size) {
  return AllocateCxx(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, Heap::kCxx, t_watching);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, Heap::kCxx, t_watching);
}
void operator delete(void* block) noexcept {
  Release(block);
}
void operator delete[](void* block) noexcept {
  Release(block);
}
void operator delete(void* block, std::size_t) noexcept {
  Release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  Release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  Release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  Release(block);
}

namespace tvn::net {
namespace {

using namespace std::chrono_literals;
using testing::HTTPServer;
using testing::ScriptedResponse;

// Watches the blocks this thread allocates until it ends, then waits (for a
// while) until every one of them is freed: a WinHTTP request's state goes
// when the system reports the handle closed, on a thread of its own.
class Watching {
 public:
  Watching() {
    for (auto& dirty : g_dirty)
      dirty.store(0);
    t_watching = true;
  }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
  ~Watching() { t_watching = false; }
};

void AwaitWatchedFrees() {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (g_live_watched.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
}

int Dirty(Heap heap) {
  return g_dirty[static_cast<int>(heap)].load();
}

std::unique_ptr<HTTPServer> StartServer() {
  Result<std::unique_ptr<HTTPServer>> server = HTTPServer::Start();
  EXPECT_TRUE(server.has_value()) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

HTTPRequest SecretRequest(const std::string& url) {
  HTTPRequest request{.method = "POST", .url = url};
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + std::string(kToken)}};
  request.body = R"({"peer":")" + std::string(kBodyMarker) + R"("})";
  return request;
}

// The watcher itself: a copy left behind is found, in UTF-8 or UTF-16, and a
// zeroed one is not.
TEST(HTTPTransportWipeTest, WatcherFindsACopyLeftBehind) {
  {
    const Watching watching;
    auto left = std::make_unique<std::string>(kToken);
    auto zeroed = std::make_unique<std::string>(kBodyMarker);
    SecureZero(*zeroed);
  }
  AwaitWatchedFrees();
  EXPECT_EQ(Dirty(Heap::kCxx), 1);
  {
    const Watching watching;
    auto wide = std::make_unique<std::u16string>(kBodyMarker.begin(), kBodyMarker.end());
  }
  AwaitWatchedFrees();
  EXPECT_EQ(Dirty(Heap::kCxx), 1);
}

TEST(HTTPTransportWipeTest, TransportZeroesItsCopiesOnEveryPath) {
  const auto client = NewHTTPClient({.timeout = 10s});
  const auto quick = NewHTTPClient({.timeout = 500ms});

  // Whatever the transport sets up once per process happens here, unwatched.
  {
    auto server = StartServer();
    ASSERT_NE(server, nullptr);
    server->Enqueue({.body = "warm"});
    HTTPRequest warm{.method = "GET", .url = server->URL() + "/warm"};
    Result<HTTPResponse> response = client->Send(Context::Background(), warm, nullptr);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    ASSERT_TRUE(response->Read(Context::Background(), 100).has_value());
  }

  struct Case {
    const char* name;
    ScriptedResponse answer;
    bool reachable;
    HTTPClient* client;
    bool read_body;
  };
  const Case cases[] = {
      {"answered and read", {.body = R"({"ok":true})"}, true, client.get(), true},
      {"answered, body left unread", {.body = R"({"ok":true})"}, true, client.get(), false},
      {"redirect refused",
       {.status_code = 302, .headers = {{"Location", "/elsewhere"}}},
       true,
       client.get(),
       false},
      {"time limit", {.silent = true}, true, quick.get(), false},
      {"unreachable", {}, false, client.get(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer();
    ASSERT_NE(server, nullptr);
    server->Enqueue(c.answer);
    const HTTPRequest request = SecretRequest(server->URL() + "/register");
    if (!c.reachable) server->Stop();
    {
      const Watching watching;
      Result<HTTPResponse> response = c.client->Send(
          Context::Background(), request, RefuseRedirects(Error::New("redirects refused")));
      if (response.has_value() && c.read_body) {
        Result<std::string> body = response->Read(Context::Background(), 1000);
        EXPECT_TRUE(body.has_value()) << body.error().Text();
      }
      EXPECT_EQ(response.has_value(),
                c.reachable && c.answer.status_code == 200 && !c.answer.silent);
    }
    if (c.reachable) {
      const auto received = server->Requests();
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].Header("Authorization"), "Bearer " + std::string(kToken));
      EXPECT_NE(received[0].body.find(kBodyMarker), std::string::npos);
    }
    // An abandoned exchange ends once its connection does.
    server->Stop();
    AwaitWatchedFrees();
    EXPECT_EQ(g_live_watched.load(), 0) << "blocks still held by the exchange";
    EXPECT_EQ(Dirty(Heap::kCxx), 0) << "blocks of the C++ heap freed with the token or body";
    EXPECT_EQ(Dirty(Heap::kCurlStrdup), 0) << "header lines copied by libcurl freed unzeroed";
    if (Dirty(Heap::kCurlInternal) > 0) {
      // libcurl writes the request into a buffer of its own, out of reach.
      std::cout << c.name << ": libcurl freed " << Dirty(Heap::kCurlInternal)
                << " internal buffer(s) holding the request\n";
    }
  }
}

}  // namespace
}  // namespace tvn::net
