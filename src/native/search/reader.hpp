// The search's circuit reader: a sink of the QCIS lexer (qcis/lexer.hpp)
// that keeps what routing needs, the two-qubit gates in order, the
// measured qubits and how many one-qubit gates each qubit carries, as the
// layout module reads QCIS text.
//
// A CZ or SWAP line is a gate on its first two qubit tokens, a SWAP
// weighing three CZs; an M line measures its qubits; an X2P, X2M, Y2P,
// Y2M, XY2P or XY2M line is a one-qubit gate on its first qubit token (RZ,
// a change of the qubit's frame, takes no pulse and is not counted).
// One-qubit gates and measurements of qubits beyond the circuit's are left
// out.  Gates naming a qubit twice or a negative one are left out; a gate
// on a qubit beyond the circuit's ends the reading.  Text that is all ASCII
// with qubit numbers of plain digits (every circuit in practice) is read
// here natively; anything else needs the host's reading of gate names and
// numbers, which the caller plugs into the same sink (`Text` below).
#pragma once

#include "qcis/lexer.hpp"
#include "search/router.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::search {

// How a reading ended: read in full, at a qubit number that needs the
// host's reading, or at a gate on a qubit beyond the circuit's.
enum class ReadOutcome { read, host, beyond };

// A circuit of `qubits` logical qubits, nothing read yet.
Circuit empty_circuit(int qubits);

// The lexer's sink, over a `Text` that answers what ASCII alone does not:
//   std::uint64_t packed_upper(start, end)  a non-ASCII gate name, upper-cased
//                                           and packed (qcis::packed_upper)
//   bool number(s, start, end, value)       int(s[start:end]); false when it
//                                           cannot tell (the reading then ends
//                                           with ReadOutcome::host)
// Gates and measured qubits go into `into`, which has the circuit's
// measured and one-qubit tables.
template <typename Text>
class GateSink {
 public:
  GateSink(int qubits, Circuit& into, const Text& text) : qubits_(qubits), into_(into), text_(text) {}

  template <typename Ch>
  bool gate(const Ch* s, std::size_t start, std::size_t end, bool ascii) {
    const std::uint64_t name = ascii ? qcis::packed_upper(s + start, end - start) : text_.packed_upper(start, end);
    switch (name) {
      case qcis::packed("CZ"):
        kind_ = Kind::two_qubit, weight_ = 1.0;
        break;
      case qcis::packed("SWAP"):
        kind_ = Kind::two_qubit, weight_ = kCzsPerSwap;
        break;
      case qcis::packed("M"):
        kind_ = Kind::measure;
        break;
      default:
        if (!qcis::pulse_gate(name)) return false;
        kind_ = Kind::one_qubit;
    }
    operands_.clear();
    return true;
  }

  template <typename Ch>
  bool qubit(const Ch* s, std::size_t token, std::size_t end) {
    long long value = 0;
    if (!text_.number(s, token + 1, end, value)) {
      outcome_ = ReadOutcome::host;
      return false;
    }
    operands_.push_back(value);
    return true;
  }

  // Adds the line's gate; false when it names a qubit beyond the circuit's.
  bool line() {
    if (kind_ == Kind::measure) {
      for (long long q : operands_)
        if (q >= 0 && q < qubits_) into_.measured[static_cast<std::size_t>(q)] = 1;
    } else if (kind_ == Kind::one_qubit) {
      if (!operands_.empty() && operands_[0] >= 0 && operands_[0] < qubits_)
        into_.ones[static_cast<std::size_t>(operands_[0])] += 1.0;
    } else if (operands_.size() >= 2) {
      const long long a = operands_[0], b = operands_[1];
      if (a == b || a < 0 || b < 0) return true;
      if (a >= qubits_ || b >= qubits_) {
        outcome_ = ReadOutcome::beyond;
        return false;
      }
      into_.gates.emplace_back(static_cast<int>(a), static_cast<int>(b));
      into_.weight.push_back(weight_);
    }
    return true;
  }

  ReadOutcome outcome() const { return outcome_; }

 private:
  enum class Kind { two_qubit, measure, one_qubit };

  int qubits_;
  Circuit& into_;
  const Text& text_;
  Kind kind_ = Kind::measure;
  double weight_ = 0.0;
  std::vector<long long> operands_;
  ReadOutcome outcome_ = ReadOutcome::read;
};

// Reads ASCII text natively into a circuit of `qubits` logical qubits (its
// links made when read in full).  A long text is read in stretches of whole
// lines on up to `threads` threads.
ReadOutcome read_ascii(const unsigned char* text, std::size_t length, int qubits, int threads, Circuit& circuit);

// Reading ahead: the circuit is read while the exact strategy lays it out,
// which decides the number of qubits.  The reading ahead assumes
// kAheadQubits of them; `narrow` then makes it the circuit of `qubits`
// qubits, as read_ascii on `qubits` would have read it (measured qubits
// beyond the circuit's are left out by either reading), and is false when
// a gate lies beyond them (the search must read the text itself).
inline constexpr int kAheadQubits = 1 << 12;
bool narrow(Circuit& circuit, int qubits);

}  // namespace velmora::search
