// The host's reading of QCIS text, for what the native reading leaves to
// it: the character classes of str.split and str.splitlines, str.upper of
// a gate name, int() of a qubit number.
//
// The classes come from the interpreter itself (Py_UNICODE_ISSPACE,
// Py_UNICODE_ISLINEBREAK), so they are the host's on every code point.  The
// functions that call into the interpreter may run while the caller has
// released the GIL: they take it back for that moment.
#pragma once

#include "host/pyref.hpp"
#include "qcis/lexer.hpp"

#include <cstddef>
#include <cstdint>

namespace velmora {

// The class bits (qcis::kSeparator, qcis::kBreak) of the Latin-1 code
// points, from the interpreter.
const std::uint8_t* latin1_classes();

// The character classes of any str, for qcis::lex.
class HostClasses {
 public:
  HostClasses() : latin1_(latin1_classes()) {}

  template <typename Ch>
  std::uint8_t of(Ch c) const {
    if constexpr (sizeof(Ch) == 1) {
      return latin1_[c];
    } else {
      if (c < 256) return latin1_[c];
      const auto u = static_cast<Py_UCS4>(c);
      if (Py_UNICODE_ISLINEBREAK(u)) return qcis::kSeparator | qcis::kBreak;
      if (Py_UNICODE_ISSPACE(u)) return qcis::kSeparator;
      return 0;
    }
  }

  template <typename Ch>
  std::size_t line_end(const Ch* s, std::size_t i, std::size_t n) const {
    while (i < n && !(of(s[i]) & qcis::kBreak)) ++i;
    return i;
  }

 private:
  const std::uint8_t* latin1_;
};

// Calls f(data, length) with the code points of the ready str `text`, as
// Py_UCS1, Py_UCS2 or Py_UCS4 by its kind.
template <typename F>
void with_text(PyObject* text, F&& f) {
  const void* data = PyUnicode_DATA(text);
  const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      f(static_cast<const Py_UCS1*>(data), length);
      break;
    case PyUnicode_2BYTE_KIND:
      f(static_cast<const Py_UCS2*>(data), length);
      break;
    default:
      f(static_cast<const Py_UCS4*>(data), length);
      break;
  }
}

// The packed form (qcis::packed) of text[start:end].upper() when that is
// ASCII and no longer than a gate name, else qcis::kNoGate: full Unicode
// upper-casing can turn a non-ASCII token into a gate name (U+017F LATIN
// SMALL LETTER LONG S upper-cases to "S").
std::uint64_t packed_upper_by_host(PyObject* text, std::size_t start, std::size_t end);

// int(text[start:end], 10) by the host, which raises its own ValueError for
// an invalid literal.  `overflow` is -1 or 1 when the number lies below or
// above the 64-bit range (`value` then 0).
struct HostInt {
  long long value = 0;
  int overflow = 0;
};
HostInt int_by_host(PyObject* text, std::size_t start, std::size_t end);

}  // namespace velmora
