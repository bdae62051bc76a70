// Hot paths of the foundation, at the sizes the client meets: 4096 peers and
// 8192 routes per mesh, peer keys by the thousand, responses of up to 4 MiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/ip_prefix.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "base/text.h"

namespace {

// RouteTexts makes this many prefix texts, half IPv4 and half IPv6.
constexpr std::size_t kRoutes = 8192;
constexpr std::size_t kPeers = 4096;
// 4 << 20 is 4 MiB (4,194,304 bytes): the size of the SHA-256 input and the size LargeResponse
// grows to.
constexpr std::size_t kResponseBytes = 4 << 20;

std::vector<std::string> RouteTexts() {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kRoutes; ++i) {
    if (i % 2 == 0) {
      texts.push_back(tvn::Format("10.%d.%d.0/24", (i >> 8) & 0xFF, i & 0xFF));
    } else {
      texts.push_back(tvn::Format("fd00:%x:%x::/64", i >> 4, i & 0xF));
    }
  }
  // Reversing puts the last-generated text first, so the sort does not receive the texts in the
  // order they were generated.
  std::reverse(texts.begin(), texts.end());
  return texts;
}

// Each iteration parses all texts into a new vector and sorts it. Parse results are dereferenced
// without a check, so every text RouteTexts makes must parse. The items count texts, not sorts.
void BM_ParseAndSortPrefixes(benchmark::State& state) {
  const std::vector<std::string> texts = RouteTexts();
  for (auto _ : state) {
    std::vector<tvn::IPPrefix> prefixes;
    // Reserving the full size keeps vector regrowth out of the measured time.
    prefixes.reserve(texts.size());
    for (const std::string& text : texts)
      prefixes.push_back(*tvn::IPPrefix::Parse(text));
    std::sort(prefixes.begin(), prefixes.end());
    benchmark::DoNotOptimize(prefixes.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_ParseAndSortPrefixes);

// Prefixes are parsed once, before the loop, so only String() is timed. Summing the lengths gives
// DoNotOptimize one value that depends on every call.
void BM_PrefixText(benchmark::State& state) {
  const std::vector<std::string> texts = RouteTexts();
  std::vector<tvn::IPPrefix> prefixes;
  for (const std::string& text : texts)
    prefixes.push_back(*tvn::IPPrefix::Parse(text));
  for (auto _ : state) {
    std::size_t total = 0;
    for (const tvn::IPPrefix& prefix : prefixes)
      total += prefix.String().size();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(prefixes.size()));
}
BENCHMARK(BM_PrefixText);

// Each 32-byte key is the low byte of i repeated, with its first byte replaced by bits 8 to 15.
// For example, i = 300 gives 1 followed by 31 bytes of 44, so all 4096 keys differ. Encoding
// happens before the loop and only decoding is timed.
void BM_DecodeKeys(benchmark::State& state) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kPeers; ++i) {
    std::vector<std::uint8_t> raw(32, static_cast<std::uint8_t>(i));
    raw[0] = static_cast<std::uint8_t>(i >> 8);
    keys.push_back(tvn::Base64Encode(raw));
  }
  for (auto _ : state) {
    for (const std::string& key : keys)
      benchmark::DoNotOptimize(tvn::Base64Decode(key));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_DecodeKeys);

void BM_Sha256Response(benchmark::State& state) {
  // One 4 MiB buffer is hashed whole on each iteration, so the bytes processed give hashing
  // throughput.
  const std::string data(kResponseBytes, 'x');
  for (auto _ : state)
    benchmark::DoNotOptimize(tvn::Sha256(data));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Sha256Response);

// A registration answer of about 4 MiB: peers with keys, routes and stanzas.
std::string LargeResponse() {
  tvn::JSONWriter writer;
  writer.BeginObject().Key("peers").BeginArray();
  // The size is checked before each peer is written, so the text stops at the first peer that
  // reaches 4 MiB. The closing brackets then put it slightly over. Each key is i zero-padded to 44
  // digits.
  for (std::size_t i = 0; writer.Text().size() < kResponseBytes; ++i) {
    writer.BeginObject()
        .Key("public_key")
        .String(tvn::Format("%044d", i))
        .Key("stanza")
        .String(tvn::Format("[Peer]\nPublicKey = %044d\nAllowedIPs = 10.%d.%d.0/24, "
                            "fd00::%x/128\nEndpoint = host-%d.example.com:51820\n",
                            i, (i >> 8) & 0xFF, i & 0xFF, i, i))
        .EndObject();
  }
  writer.EndArray().EndObject();
  return writer.Take();
}

void BM_ParseResponse(benchmark::State& state) {
  // The response is built once; each iteration parses all of it.
  const std::string response = LargeResponse();
  for (auto _ : state)
    benchmark::DoNotOptimize(tvn::ParseJSONValue(response));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(response.size()));
}
BENCHMARK(BM_ParseResponse)->Unit(benchmark::kMillisecond);

void BM_QuoteResponse(benchmark::State& state) {
  // The whole JSON text is quoted, so its many quote characters and escapes go through the quoting
  // path.
  const std::string response = LargeResponse();
  for (auto _ : state)
    benchmark::DoNotOptimize(tvn::JSONQuote(response));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(response.size()));
}
BENCHMARK(BM_QuoteResponse)->Unit(benchmark::kMillisecond);

void BM_GoQuote(benchmark::State& state) {
  // 64 KiB of one ASCII letter: the plain case with nothing to escape.
  const std::string text(1 << 16, 'a');
  for (auto _ : state)
    benchmark::DoNotOptimize(tvn::Quote(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_GoQuote);

// Names in several scripts: Latin-1, Cyrillic, Greek, CJK, emoji, each code
// point going through the printability lookup.
void BM_GoQuoteMixed(benchmark::State& state) {
  const std::string word =
      "caf\xc3\xa9 \xd0\xbc\xd0\xb8\xd1\x80 \xce\xb1\xce\xb2 "
      "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 ";
  std::string text;
  // The word is repeated until the text reaches at least 64 KiB; the last copy may carry it past
  // that.
  while (text.size() < (1 << 16))
    text += word;
  for (auto _ : state)
    benchmark::DoNotOptimize(tvn::Quote(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_GoQuoteMixed);

}  // namespace
