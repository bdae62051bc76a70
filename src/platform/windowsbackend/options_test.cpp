/*
 * Checks the Options rules through their public behaviour. Validation returns the first failing
 * check with its exact message, the timeout is defaulted and bounded, and a validated copy keeps
 * its own advertised peer. Every text form stays identical and leaves out the Network Key. Copies
 * and moves keep the values and leave moved-from keys empty. Cases start from the TestOptions
 * fixture.
 */
#include "platform/windowsbackend/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>

#include "base/format.h"
#include "platform/windowsbackend/backend_testing.h"

namespace tvn::windowsbackend {
namespace {

using namespace std::chrono_literals;
using testing_backend::LocalPeer;
using testing_backend::NetworkKey;
using testing_backend::TestKey;
using testing_backend::TestOptions;

TEST(OptionsTest, ValidationTakesTheFirstFailure) {
  struct Case {
    std::string what;
    std::function<void(Options&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"no tunnel name", [](Options& o) { o.TunnelName.clear(); }, "tunnel name is required"},
      {"no tunnel name before anything else",
       [](Options& o) {
         o.TunnelName.clear();
         // An empty peer and a bad key would also fail later checks; the expected message shows
         // that the tunnel name is checked first.
         o.AdvertisedPeer = peer::Peer();
         o.NetworkKey = "nonsense";
       },
       "tunnel name is required"},
      {"advertised peer without a key", [](Options& o) { o.AdvertisedPeer.PublicKey.clear(); },
       "invalid advertised peer: public key: must be exactly 44 bytes of canonical base64"},
      {"advertised peer without routes", [](Options& o) { o.AdvertisedPeer.AllowedIPs.clear(); },
       "invalid advertised peer: allowed IPs must contain at least one prefix"},
      {"advertised peer with a preshared key",
       [](Options& o) { o.AdvertisedPeer.PresharedKey = TestKey(9); },
       "advertised peer must not contain a preshared key"},
      {"network key too short", [](Options& o) { o.NetworkKey = NetworkKey(1).substr(1); },
       "network key is invalid"},
      {"network key all zero", [](Options& o) { o.NetworkKey = std::string(43, 'A') + "="; },
       "network key is invalid"},
      {"network key not canonical",
       [](Options& o) {
         o.NetworkKey = NetworkKey(1);
         o.NetworkKey[42] = 'B';  // spare bits set
       },
       "network key is invalid"},
      {"601 s", [](Options& o) { o.OperationTimeout = 601s; },
       "operation timeout must be between 1 nanosecond and 10m0s"},
      {"600 s and a nanosecond", [](Options& o) { o.OperationTimeout = 600s + 1ns; },
       "operation timeout must be between 1 nanosecond and 10m0s"},
      {"negative", [](Options& o) { o.OperationTimeout = -1ns; },
       "operation timeout must be between 1 nanosecond and 10m0s"},
      {"far negative", [](Options& o) { o.OperationTimeout = -24h; },
       "operation timeout must be between 1 nanosecond and 10m0s"},
  };
  // Each case starts from fresh valid options with a key, so only its own change can make
  // validation fail.
  for (const Case& c : cases) {
    Options options = TestOptions(NetworkKey(1));
    c.change(options);
    Result<Options> validated = validateOptions(options);
    ASSERT_FALSE(validated.has_value()) << c.what;
    EXPECT_EQ(validated.error().Text(), c.want) << c.what;
  }
}

TEST(OptionsTest, TimeoutIsDefaultedAndBounded) {
  struct Case {
    std::chrono::nanoseconds given;
    std::chrono::nanoseconds want;
    std::string text;
  };
  const Case cases[] = {
      {0ns, 120s, "2m0s"},
      {1ns, 1ns, "1ns"},
      {1500ms, 1500ms, "1.5s"},
      {600s, 600s, "10m0s"},
  };
  for (const Case& c : cases) {
    Options options = TestOptions();
    options.OperationTimeout = c.given;
    Result<Options> validated = validateOptions(options);
    ASSERT_TRUE(validated.has_value()) << validated.error().Text();
    EXPECT_EQ(validated->OperationTimeout, c.want);
    // Matching up to the closing brace checks the whole timeout text and not just a prefix of it.
    EXPECT_NE(validated->String().find("operation_timeout:" + c.text + "}"), std::string::npos)
        << validated->String();
  }
}

TEST(OptionsTest, ValidatedOptionsOwnTheirAdvertisedPeer) {
  Options options = TestOptions(NetworkKey(1));
  Result<Options> validated = validateOptions(options);
  ASSERT_TRUE(validated.has_value());
  // This changes only the source after validation, so an equal validated peer shows that the two
  // do not share it.
  options.AdvertisedPeer.AllowedIPs.clear();
  EXPECT_EQ(validated->AdvertisedPeer, LocalPeer());
  EXPECT_EQ(validated->NetworkKey, NetworkKey(1));
  EXPECT_EQ(validated->TunnelName, options.TunnelName);
}

TEST(OptionsTest, EveryTextFormHidesTheNetworkKey) {
  Options options = TestOptions(NetworkKey(7));
  // The quotes and the newline have to come out escaped by the %q form of the tunnel name.
  options.TunnelName = "tvn-\"quoted\"\n";
  const std::string want =
      "windowsbackend.Options{tunnel:\"tvn-\\\"quoted\\\"\\n\" advertised_peer_set:true "
      "network_key_set:true operation_timeout:0s}";
  std::ostringstream streamed;
  streamed << options;
  // Streams, format verbs, error text and the gtest printer all have to produce the same redacted
  // text.
  const std::string forms[] = {
      options.String(),
      options.LogValue(),
      options.Redacted(),
      streamed.str(),
      Format("%v", options),
      Format("%s", options),
      Format("%q", options),
      Format("%x", options),
      Errorf("%v", options).Text(),
      ::testing::PrintToString(options),
  };
  for (const std::string& form : forms) {
    EXPECT_EQ(form, want);
    // This also checks that the raw key text is absent, apart from the exact match above.
    EXPECT_EQ(form.find(NetworkKey(7)), std::string::npos);
  }

  // Default options give an empty quoted name and false for both flags.
  Options bare;
  EXPECT_EQ(bare.String(),
            "windowsbackend.Options{tunnel:\"\" advertised_peer_set:false network_key_set:false "
            "operation_timeout:0s}");
}

TEST(OptionsTest, CopiesAndMovesKeepTheValues) {
  const Options original = TestOptions(NetworkKey(3));
  Options copy = original;
  EXPECT_EQ(copy.NetworkKey, NetworkKey(3));
  Options moved = std::move(copy);
  EXPECT_EQ(moved.NetworkKey, NetworkKey(3));
  // A moved-from value holds no key any more, not even in its buffer's start.
  EXPECT_TRUE(copy.NetworkKey.empty());  // NOLINT(bugprone-use-after-move)

  Options assigned = TestOptions(NetworkKey(4));
  // Copy assignment replaces a different existing key.
  assigned = original;
  EXPECT_EQ(assigned.NetworkKey, NetworkKey(3));
  Options moveAssigned = TestOptions(NetworkKey(5));
  // Move assignment over options that hold another key has to carry over the whole value,
  // including the peer.
  moveAssigned = std::move(assigned);
  EXPECT_EQ(moveAssigned.NetworkKey, NetworkKey(3));
  EXPECT_EQ(moveAssigned.AdvertisedPeer, LocalPeer());
  EXPECT_TRUE(assigned.NetworkKey.empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace tvn::windowsbackend
