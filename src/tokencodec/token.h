// Token codec: a 64-bit id and an expiry sealed into an opaque,
// tamper-evident text with a key that exists only inside this process.
//
// Token text: hex of nonce (12 bytes) | AES-128-GCM sealed payload | tag
// (16 bytes); payload: expiry seconds (low 32 bits, little-endian) then the
// id little-endian without its zero high-order bytes. 64 to 80 characters.
//
// Thread-safe: the process key is read once per call from its holder and
// replaced whole by RevokeAll; the revocation set has its own lock.
// New and RevokeAll raise (qlog::Failure) when the random source fails;
// Inspect and Verify return "corrupted token", "revoked token" or
// "expired token".
#pragma once

#include "common/clock.h"
#include "common/error.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace tokencodec {

using TimePoint = std::chrono::system_clock::time_point;

std::string New(std::uint64_t id, TimePoint exp);

struct Inspected {
  std::uint64_t id = 0;
  TimePoint exp{};
  common::Error err;
};
Inspected Inspect(const std::string& token);

struct Verified {
  std::uint64_t id = 0;
  common::Error err;
};
Verified Verify(const std::string& token, const common::Clock& clock = common::RealClock::Instance());

// A new process key; every earlier token becomes corrupted. Empties the
// revocation set.
void RevokeAll();

// Adds a token text to the revocation set. The agent itself revokes
// nothing; the operation exists for the codec's other users.
void Revoke(const std::string& token);
// Wakes the pruning thread and waits for its pass over the revocation set.
void Prune();
std::size_t RevokedCount();

}  // namespace tokencodec
