/*
 * Produces 64-bit random words in two ways: one generator carries four state words from call to
 * call, the other keeps nothing and asks the kernel each time.
 */
#include "speech/generation/SeededRandomNumberGenerator.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/random.h>

#include "speech/runtime/Error.h"

namespace speech {

static inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

SeededRandomNumberGenerator::SeededRandomNumberGenerator(uint64_t seed) {
  for (uint64_t i = 1; i <= 4; i++) {
    uint64_t z = seed + i * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    state[i - 1] = z ^ (z >> 31);
  }
}

uint64_t SeededRandomNumberGenerator::next() {
  auto& s = state;
  // The output is taken from s[1] before the state moves on, and t must be saved before s[1]
  // changes.
  const uint64_t result = rotl(s[1] * 5, 7) * 9;
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

uint64_t SystemRandomNumberGenerator::next() {
  uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked, so the loop goes on from `filled`; a call
  // interrupted by a signal is repeated.
  while (filled < sizeof value) {
    ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("getrandom failed: ") + strerror(errno));
    }
    filled += size_t(got);
  }
  return value;
}

}  // namespace speech
