/*
 * Checks the token codec through its public functions: text length, round trips, expiry,
 * tampering, revocation and key replacement under load. The tests share the one key and revocation
 * set of the process, so those that revoke leave the set empty again. Expiry is tested with a fake
 * clock passed to Verify; Inspect ignores the time, so the other tests do not depend on today's
 * date.
 */
#include "tokencodec/token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tokencodec::TimePoint;

// A whole number of seconds, so it comes back from a token unchanged.
const TimePoint kExp = TimePoint(std::chrono::seconds(1800000000));

TEST(Token, LengthFollowsTheId) {
  // Nonce, expiry and tag alone make 12 + 4 + 16 = 32 bytes, or 64 characters; each id byte adds
  // two.
  EXPECT_EQ(tokencodec::New(0, kExp).size(), 64u);
  EXPECT_EQ(tokencodec::New(256, kExp).size(), 68u);  // two id bytes: 00 01
  // The top byte is set, so all eight id bytes are stored: 40 bytes, 80 characters.
  EXPECT_EQ(tokencodec::New(0xFFFFFF0000000000ull | 12345, kExp).size(), 80u);
  const std::string t = tokencodec::New(42, kExp);
  EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
}

TEST(Token, RoundTrips) {
  // Covers an id with no stored bytes, ids whose low bytes are zero and must be kept, and ids that
  // fill all eight bytes.
  for (const std::uint64_t id : {0ull, 1ull, 256ull, 0xFFull << 56, 0xFFFFFF0000000000ull | 0xABCDEF1234ull, ~0ull}) {
    const auto in = tokencodec::Inspect(tokencodec::New(id, kExp));
    EXPECT_FALSE(in.err) << id;
    EXPECT_EQ(in.id, id);
    EXPECT_EQ(in.exp, kExp);
  }
}

TEST(Token, FreshNonceEveryTime) {
  const std::string a = tokencodec::New(7, kExp), b = tokencodec::New(7, kExp);
  EXPECT_NE(a, b);
  EXPECT_EQ(tokencodec::Inspect(a).id, 7u);
  EXPECT_EQ(tokencodec::Inspect(b).id, 7u);
}

TEST(Token, ExpiryLosesFractionsAndHighBits) {
  EXPECT_EQ(tokencodec::Inspect(tokencodec::New(1, kExp + 900ms)).exp, kExp);
  const TimePoint late = TimePoint(std::chrono::seconds((1ll << 32) + 5));  // after early 2106
  EXPECT_EQ(tokencodec::Inspect(tokencodec::New(1, late)).exp, TimePoint(std::chrono::seconds(5)));
  // -1 wraps to the largest 32-bit value and so reads back as a time far in the future.
  const TimePoint before1970 = TimePoint(std::chrono::seconds(-1));
  EXPECT_EQ(tokencodec::Inspect(tokencodec::New(1, before1970)).exp, TimePoint(std::chrono::seconds(0xFFFFFFFFll)));
}

TEST(Token, VerifyChecksTheWholeSecond) {
  common::FakeClock clock(kExp);
  // The half second is dropped on sealing, so the token ends at kExp: valid at that instant,
  // expired 1 ms later.
  const std::string t = tokencodec::New(9, kExp + 500ms);
  EXPECT_FALSE(tokencodec::Verify(t, clock).err);
  clock.advance(1ms);
  const auto v = tokencodec::Verify(t, clock);
  EXPECT_EQ(v.err.message(), "expired token");
  EXPECT_EQ(v.id, 9u);
}

TEST(Token, UpperCaseDecodesTamperingDoesNot) {
  const std::string t = tokencodec::New(99, kExp);
  std::string upper = t;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(tokencodec::Inspect(upper).id, 99u);

  std::string changed = t;
  // Character 30 belongs to byte 15, the last of the sealed expiry, so the tag no longer matches.
  changed[30] = changed[30] == '0' ? '1' : '0';
  // In order: odd length, a missing last byte, a changed digit, non-hex characters, nothing at
  // all, odd length again, and 28 bytes, which pass the length check with an empty payload but
  // fail on the tag.
  std::vector<std::string> bad{t.substr(1), t.substr(0, t.size() - 2), changed, t + "zz", "", "abc", t.substr(0, 56)};
  for (const auto& b : bad) {
    const auto in = tokencodec::Inspect(b);
    EXPECT_EQ(in.err.message(), "corrupted token") << b;
    EXPECT_EQ(in.id, 0u);
  }
}

TEST(Token, RevokedTokensAndPruning) {
  const std::string t = tokencodec::New(5, kExp);
  tokencodec::Revoke(t);
  EXPECT_EQ(tokencodec::Inspect(t).err.message(), "revoked token");
  // Counts on the set being empty when the test starts.
  EXPECT_EQ(tokencodec::RevokedCount(), 1u);
  tokencodec::Prune();  // every revoked token fails Verify: one pass empties the set
  EXPECT_EQ(tokencodec::RevokedCount(), 0u);
  EXPECT_FALSE(tokencodec::Inspect(t).err);
}

TEST(Token, RevokeAllMakesEveryEarlierTokenCorrupted) {
  const std::string before = tokencodec::New(3, kExp);
  tokencodec::Revoke(before);
  tokencodec::RevokeAll();
  EXPECT_EQ(tokencodec::RevokedCount(), 0u);
  // The token was revoked too, but the old key is gone, so it fails to open before the set
  // matters.
  EXPECT_EQ(tokencodec::Inspect(before).err.message(), "corrupted token");
  EXPECT_FALSE(tokencodec::Inspect(tokencodec::New(3, kExp)).err);
}

TEST(Token, ConcurrentUseWithKeyReplacement) {
  std::atomic<bool> stop{false};
  std::thread revoker([&] {
    while (!stop) tokencodec::RevokeAll();
  });
  int ok = 0;
  for (int i = 0; i < 2000; ++i) {
    // New and Inspect each fetch the key for themselves; a replacement between the two calls makes
    // the token corrupted.
    const auto in = tokencodec::Inspect(tokencodec::New(static_cast<std::uint64_t>(i), kExp));
    // Either key may have been used on either side, never a mixture.
    if (!in.err) {
      ++ok;
      EXPECT_EQ(in.id, static_cast<std::uint64_t>(i));
    } else {
      EXPECT_EQ(in.err.message(), "corrupted token");
    }
  }
  // Must come before the join, since the other thread loops until it sees the flag.
  stop = true;
  revoker.join();
  // Without a single success the id comparison above would never have run.
  EXPECT_GT(ok, 0);
}

}  // namespace
