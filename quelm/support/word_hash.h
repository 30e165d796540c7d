// A quick hash of a run of 64-bit words, for lookup tables that compare keys in full on a match:
// nothing may depend on its values beyond finding equal keys.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelm {

// Feeds words into a multiply-xorshift mix with a fixed seed.
class WordHasher {
 public:
  void add(std::uint64_t word) {
    state_ = (state_ ^ word) * 0x9E3779B97F4A7C15ull;
    state_ ^= state_ >> 29;
  }

  std::size_t finish() const {
    std::uint64_t h = state_;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }

 private:
  std::uint64_t state_ = 0x51F15EEDC0575EEDull;
};

}  // namespace quelm
