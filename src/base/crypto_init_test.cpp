#include "base/crypto_init.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tvn {
namespace {

// This executable calls nothing else of libgcrypt first, so the threads race
// for the very first initialisation.
TEST(InitializeCryptoTest, RacingFirstCallsAllSeeOneSuccessfulInitialisation) {
  constexpr int kThreads = 8;
  std::vector<const Result<void>*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&seen, i] { seen[i] = &InitializeCrypto(); });
  for (std::thread& t : threads)
    t.join();
  for (const Result<void>* outcome : seen) {
    ASSERT_EQ(outcome, seen[0]);
    EXPECT_TRUE(outcome->has_value()) << outcome->error().Text();
  }
  EXPECT_TRUE(gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P));
  EXPECT_NE(gcry_check_version(GCRYPT_VERSION), nullptr);
}

}  // namespace
}  // namespace tvn
