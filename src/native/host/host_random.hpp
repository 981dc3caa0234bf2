// The host's random stream: `random.Random(seed)` and the draws a search
// makes from it, reproduced natively.
//
// The host's generator is a Mersenne Twister (MT19937).  An int seed fills
// its state by the reference initialisation by an array, from the 32-bit
// words of abs(seed); random() combines two outputs into 53 bits;
// getrandbits(k) takes the top bits of the next outputs; choice(seq) is
// seq[_randbelow(len(seq))], and _randbelow(n) draws getrandbits(k),
// k = n.bit_length(), until the value is below n.  `MersenneTwister`
// reproduces that arithmetic, so that a search can draw without the
// interpreter, and without the GIL.  Its seeding and outputs are checked
// once against the interpreter's own generator; if they ever disagree the
// model is not used, and every draw is the generator object's.
#pragma once

#include "host/pyref.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace velmora {

class MersenneTwister {
 public:
  static constexpr int kN = 624;

  // Whether the model matches this interpreter's generator (asked with the
  // GIL held; found once, from real generators).
  static bool usable();

  // The state getstate() reports: 624 words and the index of the next one.
  void load(const std::array<std::uint32_t, kN>& state, int index) {
    mt_ = state;
    index_ = index;
  }

  // The initialisation by an array of 32-bit words (the words of the
  // seed's absolute value, least significant first).
  void seed(const std::vector<std::uint32_t>& key);

  std::uint32_t next32() {
    if (index_ >= kN) twist();
    std::uint32_t y = mt_[static_cast<std::size_t>(index_++)];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
  }

  // getrandbits(k) for 1 <= k <= 64: 32-bit words, least significant first,
  // the last one cut to its top bits.
  std::uint64_t bits(int k) {
    if (k <= 32) return next32() >> (32 - k);
    const std::uint64_t low = next32();
    const std::uint64_t high = next32() >> (64 - k);
    return low | (high << 32);
  }

  // _randbelow(n) for n >= 1.
  std::uint64_t below(std::uint64_t n) {
    const int k = 64 - __builtin_clzll(n);
    if (k <= 32) {
      const int shift = 32 - k;
      std::uint64_t r = next32() >> shift;
      while (r >= n) r = next32() >> shift;
      return r;
    }
    std::uint64_t r = bits(k);
    while (r >= n) r = bits(k);
    return r;
  }

  // random(): 53 random bits as a double in [0, 1).
  double uniform() {
    const std::uint32_t a = next32() >> 5;
    const std::uint32_t b = next32() >> 6;
    return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
  }

 private:
  // The next 624 words of the state, once every 624 outputs.
  [[gnu::noinline]] void twist();

  std::array<std::uint32_t, kN> mt_{};
  int index_ = kN;
};

// The 32-bit words of abs(seed), least significant first (one word 0 for
// 0), for an int seed.
std::vector<std::uint32_t> seed_words(PyObject* seed);

// rng = random.Random(seed), for one search.  The generator is made as the
// host makes it, so every seed is accepted and converted as there, and its
// draws are its own methods' unless they are the standard ones: then they
// are made natively, from the state read once with getstate().  For a seed
// that is an int (or a bool) and a class whose construction and seeding are
// the standard ones, making the generator runs no code that anything could
// observe: no generator object is made then, and the state is seeded
// natively from the seed's words, at the first draw (which may come with
// the GIL released).
class HostRandom {
 public:
  HostRandom(PyObject* random_module, PyObject* seed);

  // Whether the draws are made natively, from stream().
  bool native() const { return native_; }
  // Whether the stream is still to be seeded, natively, from these words.
  bool seeded_with(const std::vector<std::uint32_t>& words) const {
    return native_ && !seed_words_.empty() && seed_words_ == words;
  }
  MersenneTwister& stream();

  // rng.choice(seq) and rng.random(), through the generator object.
  PyRef choice(PyObject* seq);
  PyRef random();

 private:
  bool load_state();

  PyRef rng_;
  bool native_ = false;
  MersenneTwister mt_;
  std::vector<std::uint32_t> seed_words_;  // still to seed mt_ with
};

}  // namespace velmora
