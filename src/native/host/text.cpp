#include "host/text.hpp"

namespace velmora {

const std::uint8_t* latin1_classes() {
  struct Table {
    std::uint8_t cls[256];
  };
  static const Table table = [] {
    Table t{};
    for (Py_UCS4 c = 0; c < 256; ++c) {
      std::uint8_t k = 0;
      if (Py_UNICODE_ISSPACE(c)) k |= qcis::kSeparator;
      // A boundary separates tokens whether or not the host also counts it
      // as white space.
      if (Py_UNICODE_ISLINEBREAK(c)) k |= qcis::kSeparator | qcis::kBreak;
      t.cls[c] = k;
    }
    return t;
  }();
  return table.cls;
}

std::uint64_t packed_upper_by_host(PyObject* text, std::size_t start, std::size_t end) {
  GilReleased::Reacquired gil;  // the text may be read without the GIL
  PyRef token = own(PyUnicode_Substring(text, static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end)));
  PyRef upper = own(PyObject_CallMethodNoArgs(token.get(), name_of("upper")));
  if (!PyUnicode_Check(upper.get()) || !PyUnicode_IS_ASCII(upper.get())) return qcis::kNoGate;
  const auto len = static_cast<std::size_t>(PyUnicode_GET_LENGTH(upper.get()));
  if (len > qcis::kLongestGate) return qcis::kNoGate;
  return qcis::packed(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(upper.get())), len);
}

HostInt int_by_host(PyObject* text, std::size_t start, std::size_t end) {
  GilReleased::Reacquired gil;  // the text may be read without the GIL
  PyRef digits = own(PyUnicode_Substring(text, static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end)));
  PyRef value = own(PyLong_FromUnicodeObject(digits.get(), 10));
  HostInt n;
  const long long v = PyLong_AsLongLongAndOverflow(value.get(), &n.overflow);
  if (v == -1 && n.overflow == 0) check_error();
  n.value = n.overflow == 0 ? v : 0;
  return n;
}

}  // namespace velmora
