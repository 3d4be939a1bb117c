/*
 * Seals an id and an expiry into hex text with AES-128-GCM and opens such text again. New and
 * Inspect share one process-wide State, reached through S(), which makes the key and starts the
 * detached pruning thread on its first call. New builds the payload, seals it through Crypt and
 * writes hex; Inspect reverses this and then looks the text up in the revocation set, and Verify
 * adds the clock check. Three separate mutexes guard the key, the set and the pruning signal, and
 * no function here holds two of them at once.
 */
#include "tokencodec/token.h"

#include "qlog/failure.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tokencodec {

namespace {

using Key = std::array<unsigned char, 16>;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

// The three errors are built on first use and never destroyed, because the pruning thread reaches
// them through Verify and may still be running at exit.
const common::Error& Corrupted() {
  static const auto* const err = new common::Error(common::NewError("corrupted token"));
  return *err;
}
const common::Error& Revoked() {
  static const auto* const err = new common::Error(common::NewError("revoked token"));
  return *err;
}
const common::Error& Expired() {
  static const auto* const err = new common::Error(common::NewError("expired token"));
  return *err;
}

// The state of the codec, made once and never destroyed: the pruning
// thread may still run at exit.
struct State {
  // The process key, replaced whole: a reader copies the pointer under
  // the lock and uses that key to the end of its call. (libstdc++'s
  // atomic shared_ptr would do the same, but hides its lock from the
  // thread sanitizer.)
  std::mutex keyMu;
  std::shared_ptr<const Key> key;

  std::shared_ptr<const Key> CurrentKey() {
    std::lock_guard lock(keyMu);
    return key;
  }
  void ReplaceKey(std::shared_ptr<const Key> k) {
    std::lock_guard lock(keyMu);
    key = std::move(k);
  }
  // Guards revoked. It must not be held across a call to Inspect or Verify, since Inspect locks it
  // too.
  std::mutex setMu;
  std::set<std::string> revoked;
  // The pruning signal: a hand-off, nothing is queued.
  std::mutex sigMu;
  std::condition_variable sigCv;
  // Both counters are guarded by sigMu. asked is the last ticket handed out, done the highest
  // ticket whose pass has finished; a pass is due while asked > done.
  std::uint64_t asked = 0;
  std::uint64_t done = 0;
};

State& S();

void RandomBytes(unsigned char* out, int n, const char* what) {
  if (RAND_bytes(out, n) != 1) qlog::Raise(common::Errorf("token codec: no random bytes for the %s", what));
}

// The cipher, fetched from the provider once (the legacy EVP_aes_128_gcm()
// is looked up again at every initialisation), and a context per thread
// that each use resets and initialises afresh.
const EVP_CIPHER* Aes128Gcm() {
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_128_gcm();
  }();
  return cipher;
}

// Owns one OpenSSL context, freed when its thread ends. ctx is null when the allocation failed,
// which Crypt checks before use.
struct CipherCtx {
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* ctx;
};

// Seals or opens with AES-128-GCM; false when the tag does not match.
bool Crypt(bool seal, const Key& key, const unsigned char* nonce, const unsigned char* in, int inLen,
           unsigned char* out, unsigned char* tag) {
  thread_local CipherCtx c;
  // A missing context or any failing OpenSSL step also gives false, so false alone does not prove
  // a wrong tag.
  if (c.ctx == nullptr || EVP_CIPHER_CTX_reset(c.ctx) != 1) return false;
  const EVP_CIPHER* cipher = Aes128Gcm();
  int len = 0;
  if (seal) {
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded. GCM does not pad, so out receives exactly inLen bytes, and the tag can be
    // read only after the final step.
    return EVP_EncryptInit_ex(c.ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
           EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
           EVP_EncryptUpdate(c.ctx, out, &len, in, inLen) == 1 && EVP_EncryptFinal_ex(c.ctx, out + len, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
  }
  // The expected tag must be set before the final step, which does the comparison. Until that
  // succeeds, out holds unverified bytes, so callers may read it only after true.
  return EVP_DecryptInit_ex(c.ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
         EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
         EVP_DecryptUpdate(c.ctx, out, &len, in, inLen) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
         EVP_DecryptFinal_ex(c.ctx, out + len, &len) == 1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The state comes in as an argument because the thread starts while the static inside S() is still
// being initialised.
void PruneLoop(State* s) {
  for (;;) {
    std::uint64_t ticket;
    {
      std::unique_lock lock(s->sigMu);
      s->sigCv.wait(lock, [&] { return s->asked > s->done; });  // no deadline: faketime-safe
      // The ticket is read before the set is copied, so the pass covers every token revoked before
      // the matching Prune call.
      ticket = s->asked;
    }
    std::vector<std::string> all;
    {
      std::lock_guard lock(s->setMu);
      all.assign(s->revoked.begin(), s->revoked.end());
    }
    // The pass walks a copy with setMu released, because Verify takes that mutex itself and would
    // deadlock otherwise.
    for (const auto& t : all) {
      if (Verify(t).err) {
        std::lock_guard lock(s->setMu);
        s->revoked.erase(t);
      }
    }
    {
      std::lock_guard lock(s->sigMu);
      // Requests made during a pass share the next one: if ticket 1 is running and two more calls
      // raise asked to 3, done becomes 1 and the next pass, with ticket 3, releases both callers.
      s->done = ticket;
    }
    // The pruning thread and the callers of Prune wait on the same condition variable, so waking
    // just one could pick the wrong waiter.
    s->sigCv.notify_all();
  }
}

State& S() {
  static State* const state = [] {
    auto* s = new State();
    Key k{};
    RandomBytes(k.data(), static_cast<int>(k.size()), "key");
    // The key is in place before the thread starts and before S() returns, so CurrentKey never
    // yields null.
    s->ReplaceKey(std::make_shared<const Key>(k));
    std::thread(PruneLoop, s).detach();
    return s;
  }();
  return *state;
}

// The key exists before anything else of the process runs.
[[maybe_unused]] const bool kInitialised = (S(), true);

}  // namespace

std::string New(std::uint64_t id, TimePoint exp) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch()).count();
  // Keeps the low 32 bits: 2^32 + 5 seconds becomes 5, and -1 becomes 0xFFFFFFFF.
  const auto e = static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs));
  std::vector<unsigned char> payload{static_cast<unsigned char>(e), static_cast<unsigned char>(e >> 8),
                                     static_cast<unsigned char>(e >> 16), static_cast<unsigned char>(e >> 24)};
  // Lowest byte first, stopping once the rest is zero: 256 adds 00 01, and 0 adds nothing.
  for (std::uint64_t v = id; v != 0; v >>= 8) payload.push_back(static_cast<unsigned char>(v));

  const std::shared_ptr<const Key> key = S().CurrentKey();
  std::vector<unsigned char> token(kNonce + payload.size() + kTag);
  // GCM must not see the same nonce twice under one key, so each token draws a new one, stored in
  // front of the sealed bytes.
  RandomBytes(token.data(), kNonce, "nonce");
  if (!Crypt(true, *key, token.data(), payload.data(), static_cast<int>(payload.size()), token.data() + kNonce,
             token.data() + kNonce + payload.size()))
    qlog::Raise(common::NewError("token codec: sealing failed"));

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(token.size() * 2);
  for (const unsigned char b : token) {
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  return text;
}

Inspected Inspect(const std::string& token) {
  Inspected out;
  // Set in advance, so every early return reports corruption with id 0 unless it sets another
  // error.
  out.err = Corrupted();
  if (token.size() % 2 != 0) return out;
  std::vector<unsigned char> bytes(token.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int hi = HexValue(token[2 * i]);
    const int lo = HexValue(token[2 * i + 1]);
    if (hi < 0 || lo < 0) return out;
    bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  // At least 28 bytes, or 56 characters; without this check the unsigned subtraction below would
  // wrap around.
  if (bytes.size() < kNonce + kTag) return out;
  const std::size_t n = bytes.size() - kNonce - kTag;
  // The extra byte keeps the buffer non-empty when n is 0.
  std::vector<unsigned char> payload(n + 1);
  const std::shared_ptr<const Key> key = S().CurrentKey();
  if (!Crypt(false, *key, bytes.data(), bytes.data() + kNonce, static_cast<int>(n), payload.data(),
             bytes.data() + kNonce + n))
    return out;
  {
    // Looked up only after the tag matched, so a revoked token from an earlier key reports
    // corruption, not revocation.
    std::lock_guard lock(S().setMu);
    if (S().revoked.contains(token)) {
      out.err = Revoked();
      return out;
    }
  }
  if (n < 4) return out;
  // Each byte is widened before the shift; as a plain int, a high byte shifted by 24 could reach
  // the sign bit.
  const std::uint32_t e = static_cast<std::uint32_t>(payload[0]) | static_cast<std::uint32_t>(payload[1]) << 8 |
                          static_cast<std::uint32_t>(payload[2]) << 16 | static_cast<std::uint32_t>(payload[3]) << 24;
  std::uint64_t id = 0;
  // Absent high-order bytes stay zero, so 00 01 gives back 256.
  for (std::size_t i = 0; i < 8 && 4 + i < n; ++i) id |= static_cast<std::uint64_t>(payload[4 + i]) << (8 * i);
  out.id = id;
  out.exp = TimePoint(std::chrono::seconds(e));
  out.err = nullptr;
  return out;
}

Verified Verify(const std::string& token, const common::Clock& clock) {
  const Inspected in = Inspect(token);
  if (in.err) return {in.id, in.err};
  // The token still holds at the exact expiry instant. An expired token keeps its id in the
  // result, unlike a corrupted or revoked one.
  if (clock.now() > in.exp) return {in.id, Expired()};
  return {in.id, nullptr};
}

void RevokeAll() {
  Key k{};
  RandomBytes(k.data(), static_cast<int>(k.size()), "key");
  // The key goes first: clearing the set before that would leave a moment in which a revoked token
  // still opens and is no longer listed.
  S().ReplaceKey(std::make_shared<const Key>(k));
  std::lock_guard lock(S().setMu);
  S().revoked.clear();
}

// The text is stored without being checked, and adding it twice changes nothing.
void Revoke(const std::string& token) {
  std::lock_guard lock(S().setMu);
  S().revoked.insert(token);
}

void Prune() {
  State& s = S();
  std::unique_lock lock(s.sigMu);
  // sigMu is held from here until the wait releases it, so the pruning thread cannot finish this
  // ticket unnoticed.
  const std::uint64_t ticket = ++s.asked;
  s.sigCv.notify_all();
  s.sigCv.wait(lock, [&] { return s.done >= ticket; });
}

std::size_t RevokedCount() {
  std::lock_guard lock(S().setMu);
  return S().revoked.size();
}

}  // namespace tokencodec
