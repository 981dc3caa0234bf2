#include "search/reader.hpp"

#include "search/pool.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <thread>

namespace velmora::search {

namespace {

// White space of str.split in ASCII, and the line boundaries of
// str.splitlines among it, as the lexer's class bits.
constexpr std::uint8_t kSpace = qcis::kSeparator;
constexpr std::uint8_t kLineBreak = qcis::kSeparator | qcis::kBreak;

struct AsciiClasses {
  static constexpr std::array<std::uint8_t, 256> kBytes = [] {
    std::array<std::uint8_t, 256> bytes{};
    for (int c = 0x0a; c <= 0x0d; ++c) bytes[c] = kLineBreak;
    for (int c = 0x1c; c <= 0x1e; ++c) bytes[c] = kLineBreak;
    bytes['\t'] = bytes[0x1f] = bytes[' '] = kSpace;
    return bytes;
  }();

  std::uint8_t of(unsigned char c) const { return kBytes[c]; }

  // The next line boundary at or after i (n if none), eight bytes at a
  // time: the boundaries are among the control bytes, below 0x20, and the
  // lowest byte the test flags is the first of those (in ASCII text, which
  // has no byte above 0x7f to confuse it).
  std::size_t line_end(const unsigned char* text, std::size_t i, std::size_t n) const {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, text + i, 8);
      const std::uint64_t control = (word - 0x20 * ones) & ~word & highs;
      if (control == 0) {
        i += 8;
        continue;
      }
      i += static_cast<std::size_t>(std::countr_zero(control) / 8);
      if (kBytes[text[i]] == kLineBreak) return i;
      ++i;   // a tab or 0x1f: the line goes on
    }
    while (i < n && kBytes[text[i]] != kLineBreak) ++i;
    return i;
  }
};

// ASCII text: qubit numbers of an optional sign and at most 15 ASCII
// digits are read here, anything else needs the host.
struct AsciiText {
  std::uint64_t packed_upper(std::size_t, std::size_t) const { return qcis::kNoGate; }

  bool number(const unsigned char* s, std::size_t start, std::size_t end, long long& value) const {
    constexpr std::size_t kLongestPlain = 15;
    std::size_t k = start;
    bool negative = false;
    if (k < end && (s[k] == '+' || s[k] == '-')) negative = s[k++] == '-';
    if (k == end || end - k > kLongestPlain) return false;
    long long v = 0;
    for (; k < end; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      v = v * 10 + (s[k] - '0');
    }
    value = negative ? -v : v;
    return true;
  }
};

ReadOutcome read_stretch(const unsigned char* text, std::size_t begin, std::size_t end, int qubits, Circuit& into) {
  const AsciiText ascii;
  GateSink<AsciiText> sink(qubits, into, ascii);
  qcis::lex(text, begin, end, AsciiClasses{}, sink);
  return sink.outcome();
}

}  // namespace

Circuit empty_circuit(int qubits) {
  Circuit circuit;
  circuit.qubits = qubits;
  circuit.measured.assign(static_cast<std::size_t>(qubits), 0);
  circuit.ones.assign(static_cast<std::size_t>(qubits), 0.0);
  return circuit;
}

// Stretches start after a line boundary, where the whole text's reading
// starts a line too, and are joined in order; the first stretch that ends
// early decides, as the first such line would.
ReadOutcome read_ascii(const unsigned char* text, std::size_t length, int qubits, int threads, Circuit& circuit) {
  constexpr std::size_t kStretch = std::size_t{1} << 19;
  const std::size_t n = length;
  const std::size_t parts = std::clamp<std::size_t>(n / kStretch, 1, static_cast<std::size_t>(usable_threads(threads)));
  std::vector<std::size_t> starts{0};
  const AsciiClasses classes;
  for (std::size_t k = 1; k < parts; ++k) {
    const std::size_t at = classes.line_end(text, std::max(starts.back(), k * (n / parts)), n);
    if (at >= n) break;
    starts.push_back(at + 1);
  }
  starts.push_back(n);
  std::vector<Circuit> stretches(starts.size() - 1);
  std::vector<ReadOutcome> outcomes(stretches.size(), ReadOutcome::read);
  std::vector<std::exception_ptr> errors(stretches.size());   // out of memory, on a helper
  auto read_part = [&](std::size_t k) {
    try {
      stretches[k] = empty_circuit(qubits);
      outcomes[k] = read_stretch(text, starts[k], starts[k + 1], qubits, stretches[k]);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  {
    // A stretch whose thread the system refuses to start is read here.
    std::vector<std::jthread> helpers;
    std::size_t k = 1;
    try {
      for (; k < stretches.size(); ++k) {
        helpers.push_back(start_thread<std::jthread>([&read_part, k] { read_part(k); }));
      }
    } catch (const std::exception&) {
    }
    for (; k < stretches.size(); ++k) read_part(k);
    read_part(0);
  }
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
  for (std::size_t k = 0; k < stretches.size(); ++k) {
    if (outcomes[k] != ReadOutcome::read) return outcomes[k];
    Circuit& part = stretches[k];
    circuit.gates.insert(circuit.gates.end(), part.gates.begin(), part.gates.end());
    circuit.weight.insert(circuit.weight.end(), part.weight.begin(), part.weight.end());
    for (std::size_t q = 0; q < part.measured.size(); ++q) {
      circuit.measured[q] |= part.measured[q];
      circuit.ones[q] += part.ones[q];
    }
  }
  circuit.link();
  return ReadOutcome::read;
}

bool narrow(Circuit& circuit, int qubits) {
  if (qubits > kAheadQubits) return false;
  for (const auto& [a, b] : circuit.gates)
    if (a >= qubits || b >= qubits) return false;
  circuit.qubits = qubits;
  circuit.measured.resize(static_cast<std::size_t>(qubits));
  circuit.ones.resize(static_cast<std::size_t>(qubits));
  return true;
}

}  // namespace velmora::search
