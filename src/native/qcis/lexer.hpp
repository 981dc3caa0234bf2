// The QCIS lexer: the one pass over the text that both circuit readers make.
//
// A line is read as the host's line-by-line reading does it:
//
//     for line in qcis.splitlines():
//         tokens = line.split()
//         if not tokens: continue
//         gate = tokens[0].upper()
//         ... int(tok[1:]) for the operands that start with "Q" ...
//
// Every line boundary of str.splitlines is also white space for str.split,
// and empty lines are skipped, so the text can be read as a stream of tokens
// separated by white space, where a line boundary also ends the line.  The
// lexer finds the tokens; what a gate name means and what a qubit number
// is, the reader that drives it (its sink) decides.  Plain C++: the
// character classes come from the caller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::qcis {

// Character classes, as bits.
inline constexpr std::uint8_t kSeparator = 1;  // white space: ends a token
inline constexpr std::uint8_t kBreak = 2;      // line boundary: ends the line too

// An ASCII name of up to four characters and its length packed into one
// word (the length tells "CZ" from "CZ\0").
constexpr std::uint64_t packed(const char* name, std::size_t len) {
  std::uint64_t word = static_cast<std::uint64_t>(len) << 32;
  for (std::size_t k = 0; k < len; ++k)
    word |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[k])) << (8 * k);
  return word;
}

constexpr std::uint64_t packed(const char* name) {
  std::size_t len = 0;
  while (name[len] != '\0') ++len;
  return packed(name, len);
}

constexpr std::size_t kLongestGate = 4;  // "SWAP", "XY2P", "XY2M"
// No gate name packs to this.
inline constexpr std::uint64_t kNoGate = 0;

// Whether a packed upper-cased name is a one-qubit gate that takes a pulse:
// every one-qubit gate but RZ, a change of the qubit's frame.
constexpr bool pulse_gate(std::uint64_t name) {
  switch (name) {
    case packed("X2P"):
    case packed("X2M"):
    case packed("Y2P"):
    case packed("Y2M"):
    case packed("XY2P"):
    case packed("XY2M"):
      return true;
    default:
      return false;
  }
}

// The packed upper-cased form of an ASCII token (ASCII upper-casing is all
// the host does to it); kNoGate when it is longer than any gate name.
template <typename Ch>
std::uint64_t packed_upper(const Ch* s, std::size_t len) {
  if (len > kLongestGate) return kNoGate;
  char buf[kLongestGate] = {};
  for (std::size_t k = 0; k < len; ++k) {
    auto c = static_cast<char>(s[k]);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    buf[k] = c;
  }
  return packed(buf, len);
}

// Lexes the lines of s[begin .. n-1].  `classes.of(c)` gives a character's
// class bits and `classes.line_end(s, i, n)` the next line boundary at or
// after i (n if none).  For each line the sink hears:
//
//   bool gate(s, start, end, ascii)  the gate name s[start .. end-1] (ascii:
//                                    it is all ASCII); false skips the line
//   bool qubit(s, start, end)        each operand token that starts with
//                                    "Q"; false stops the lexing
//   bool line()                      the end of the operands; false stops
//
// Returns false when the sink stopped it.
template <typename Ch, typename Classes, typename Sink>
bool lex(const Ch* s, std::size_t begin, std::size_t n, const Classes classes, Sink& sink) {
  std::size_t i = begin;
  while (i < n) {
    // White space and empty lines before a gate name.
    if (classes.of(s[i]) & kSeparator) {
      ++i;
      continue;
    }
    const std::size_t name = i;
    bool ascii = true;
    while (i < n) {
      const Ch c = s[i];
      if (classes.of(c) & kSeparator) break;
      ascii = ascii && c < 128;
      ++i;
    }
    if (!sink.gate(s, name, i, ascii)) {
      i = classes.line_end(s, i, n);
      continue;
    }
    // Operands, up to the end of the line.
    while (i < n) {
      const std::uint8_t k = classes.of(s[i]);
      if (k & kBreak) break;
      if (k & kSeparator) {
        ++i;
        continue;
      }
      const std::size_t token = i;
      while (i < n && !(classes.of(s[i]) & kSeparator)) ++i;
      if (s[token] == 'Q' && !sink.qubit(s, token, i)) return false;
    }
    if (!sink.line()) return false;
  }
  return true;
}

}  // namespace velmora::qcis
