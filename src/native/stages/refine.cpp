// Refinement: the position-aware cost model and the simulated-annealing
// search over it.
//
// The search has two forms that behave alike.  The native form runs when the
// inputs are the ordinary ones (logical qubits 0 .. n-1 as ints, a cost
// matrix of floats, the module's own cost function): layouts are index
// vectors, the cost is a loop over the interacting pairs, and the random
// stream is drawn from a native copy of the host generator's state.  The
// object form runs on the host's objects step by step as Python code would,
// for everything else: rebound cost functions, cost matrices or layouts of
// other kinds, numbers other than float and int.
#include "stages/refine.hpp"

#include "stages/circuit.hpp"
#include "chip/native_chip.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora {
namespace {

constexpr double kStartTemperature = 100.0;
constexpr double kCooling = 0.95;
constexpr int kMarkovLength = 70;

PyRef next_item(PyObject* iterator) { return PyRef::steal(PyIter_Next(iterator)); }


// KeyError(key), as a dict look-up raises it (a tuple key stays one argument).
[[noreturn]] void raise_key_error_object(PyObject* key) {
  PyRef args = own(PyTuple_Pack(1, key));
  PyErr_SetObject(PyExc_KeyError, args.get());
  throw PythonError{};
}

// ---------------------------------------------------------------------------
// Numbers with the host's arithmetic
//
// A float is held as a double; any other value as its object.  Operations on
// two floats, or on a float and an int (which the host converts with
// PyLong_AsDouble before operating on doubles), are done on doubles;
// everything else goes through the number protocol, so results, types and
// errors are the host's.

struct Num {
  double v = 0.0;
  PyRef o;  // empty: a float of value v

  static Num real(double x) { return Num{x, {}}; }
  static Num of(PyRef x) {
    if (PyFloat_CheckExact(x.get())) return real(PyFloat_AS_DOUBLE(x.get()));
    return Num{0.0, std::move(x)};
  }
  bool is_float() const { return !o; }
  PyRef object() const { return o ? o : own(PyFloat_FromDouble(v)); }
};

enum class Op { add, iadd, sub, mul, div };

// The operand as the host's float arithmetic sees it, when it is a float or
// an exact int.
bool float_operand(const Num& x, double& out) {
  if (x.is_float()) {
    out = x.v;
    return true;
  }
  if (!PyLong_CheckExact(x.o.get())) return false;
  out = PyLong_AsDouble(x.o.get());
  if (out == -1.0) check_error();
  return true;
}

Num arith(const Num& a, const Num& b, Op op) {
  double x = 0.0, y = 0.0;
  if ((a.is_float() || b.is_float()) && float_operand(a, x) && float_operand(b, y) &&
      !(op == Op::div && y == 0.0)) {
    switch (op) {
      case Op::add:
      case Op::iadd:
        return Num::real(x + y);
      case Op::sub:
        return Num::real(x - y);
      case Op::mul:
        return Num::real(x * y);
      case Op::div:
        return Num::real(x / y);
    }
  }
  PyRef left = a.object();
  PyRef right = b.object();
  switch (op) {
    case Op::add:
      return Num::of(own(PyNumber_Add(left.get(), right.get())));
    case Op::iadd:
      return Num::of(own(PyNumber_InPlaceAdd(left.get(), right.get())));
    case Op::sub:
      return Num::of(own(PyNumber_Subtract(left.get(), right.get())));
    case Op::mul:
      return Num::of(own(PyNumber_Multiply(left.get(), right.get())));
    case Op::div:
      break;
  }
  return Num::of(own(PyNumber_TrueDivide(left.get(), right.get())));
}

Num int_num(long value) { return Num{0.0, own(PyLong_FromLong(value))}; }

// The host's `a < b` (op Py_LT), `a <= b` (Py_LE) or `a > b` (Py_GT).
bool compare(const Num& a, const Num& b, int op) {
  if (a.is_float() && b.is_float())
    return op == Py_LT ? a.v < b.v : op == Py_LE ? a.v <= b.v : a.v > b.v;
  PyRef left = a.object();
  PyRef right = b.object();
  return check(PyObject_RichCompareBool(left.get(), right.get(), op)) == 1;
}

// `x < 0` and `x <= 0` against the int 0.
bool below_zero(const Num& x) { return x.is_float() ? x.v < 0 : compare(x, int_num(0), Py_LT); }
bool at_most_zero(const Num& x) {
  return x.is_float() ? x.v <= 0 : compare(x, int_num(0), Py_LE);
}

// -x
Num negated(const Num& x) {
  if (x.is_float()) return Num::real(-x.v);
  return Num::of(own(PyNumber_Negative(x.o.get())));
}

// math.exp(x).  For a float argument the host's math.exp is the C library's
// exp; an argument of another type goes to the module's function.
Num exp_of(PyObject* math, const Num& x) {
  if (x.is_float()) return Num::real(std::exp(x.v));
  PyRef fn = own(PyObject_GetAttr(math, name_of("exp")));
  return Num::of(own(PyObject_CallOneArg(fn.get(), x.o.get())));
}

// ---------------------------------------------------------------------------
// The random stream
//
// rng = random.Random(seed) is made by the host, so every seed is accepted
// and converted as the host does.  When the class is the standard one, its
// Mersenne Twister state is read once with getstate() and the draws are made
// natively with the algorithms of the class: choice(seq) is
// seq[_randbelow(len(seq))] with rejection sampling on the top bits of the
// next outputs, and random() combines two outputs into 53 bits.  A class
// that has been replaced or patched is called as it is.
//
// For a seed that is an int (or a bool) and a class whose construction and
// seeding are the standard ones, making the generator runs no code that
// anything could observe: the state is then set up natively, the way the C
// generator seeds itself from an int, and no generator object is made.

class MersenneTwister {
 public:
  static constexpr int kN = 624;
  static constexpr int kM = 397;

  void load(const std::array<std::uint32_t, kN>& state, int index) {
    mt_ = state;
    index_ = index;
  }

  // The reference initialisation by an array of 32-bit words (the words of
  // the seed's absolute value, least significant first).
  void seed(const std::vector<std::uint32_t>& key) {
    mt_[0] = 19650218U;
    for (std::uint32_t i = 1; i < kN; ++i)
      mt_[i] = 1812433253U * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + i;
    std::size_t i = 1, j = 0;
    for (std::size_t k = std::max<std::size_t>(kN, key.size()); k != 0; --k) {
      mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525U)) + key[j] +
               static_cast<std::uint32_t>(j);
      ++i;
      ++j;
      if (i >= kN) {
        mt_[0] = mt_[kN - 1];
        i = 1;
      }
      if (j >= key.size()) j = 0;
    }
    for (std::size_t k = kN - 1; k != 0; --k) {
      mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941U)) -
               static_cast<std::uint32_t>(i);
      ++i;
      if (i >= kN) {
        mt_[0] = mt_[kN - 1];
        i = 1;
      }
    }
    mt_[0] = 0x80000000U;
    index_ = kN;
  }

  std::uint32_t next32() {
    constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
    constexpr std::uint32_t kUpper = 0x80000000U;
    constexpr std::uint32_t kLower = 0x7fffffffU;
    if (index_ >= kN) {
      auto mix = [&](int k, int next, int far) {
        const std::uint32_t y = (mt_[k] & kUpper) | (mt_[next] & kLower);
        mt_[k] = mt_[far] ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
      };
      int k = 0;
      for (; k < kN - kM; ++k) mix(k, k + 1, k + kM);
      for (; k < kN - 1; ++k) mix(k, k + 1, k + kM - kN);
      mix(kN - 1, 0, kM - 1);
      index_ = 0;
    }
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

  // _randbelow(n) for n >= 1: k = n.bit_length(), then getrandbits(k) until
  // it is below n.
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
  std::array<std::uint32_t, kN> mt_{};
  int index_ = kN;
};

// The attribute `name` of the class, found along its MRO (borrowed).
PyObject* class_attribute(PyObject* cls, const char* name) {
  return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name_of(name));
}

// A function defined in the random module under this qualified name.
bool is_random_function(PyObject* fn, PyObject* random_module, const char* qualname) {
  return is_function_of(fn, PyModule_GetDict(random_module), qualname);
}

// The C generator type, _random.Random (the module stays loaded once
// random is: the type is looked up in it afresh each time).
PyRef c_generator_type() {
  PyObject* name = name_of("_random");
  PyRef c_module = PyRef::steal(PyImport_GetModule(name));
  if (!c_module) {
    check_error();
    c_module = own(PyImport_Import(name));
  }
  return own(PyObject_GetAttr(c_module.get(), name_of("Random")));
}

// True when `cls` is the standard random.Random whose draws are those of its
// C generator: the methods it uses are the module's own.
bool is_standard_class(PyObject* random_module, PyObject* cls) {
  if (!PyType_Check(cls) || !PyModule_Check(random_module)) return false;
  PyRef base = c_generator_type();
  if (!PyType_Check(base.get())) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  if (reinterpret_cast<PyObject*>(type->tp_base) != base.get()) return false;
  for (const char* name : {"random", "getrandbits"}) {
    PyObject* mine = class_attribute(cls, name);
    if (mine == nullptr || mine != class_attribute(base.get(), name)) return false;
  }
  if (!is_random_function(class_attribute(cls, "choice"), random_module, "Random.choice") ||
      !is_random_function(class_attribute(cls, "_randbelow"), random_module,
                          "Random._randbelow_with_getrandbits") ||
      !is_random_function(class_attribute(cls, "getstate"), random_module, "Random.getstate"))
    return false;
  return true;
}

// True when `rng` is an instance of the standard random.Random whose draws
// are those of its C generator: the methods it uses are the module's own and
// not shadowed on the instance.
bool is_standard_generator(PyObject* random_module, PyObject* cls, PyObject* rng) {
  if (!PyType_Check(cls) || reinterpret_cast<PyObject*>(Py_TYPE(rng)) != cls) return false;
  if (!is_standard_class(random_module, cls)) return false;
  PyObject** dict = _PyObject_GetDictPtr(rng);
  if (dict != nullptr && *dict != nullptr) {
    for (const char* name : {"random", "getrandbits", "choice", "_randbelow", "getstate"}) {
      if (PyDict_GetItem(*dict, name_of(name)) != nullptr) return false;
    }
  }
  return true;
}

// A method of the C generator type itself, as the type defines it.
bool is_own_method(PyObject* type, const char* name) {
  PyObject* found = class_attribute(type, name);
  if (found == nullptr || Py_TYPE(found) != &PyMethodDescr_Type) return false;
  auto* descr = reinterpret_cast<PyMethodDescrObject*>(found);
  return PyDescr_TYPE(descr) == reinterpret_cast<PyTypeObject*>(type) &&
         std::strcmp(descr->d_method->ml_name, name) == 0;
}

// The names that Random.seed reads from its globals for an int seed are the
// builtins themselves: the random module does not define them, and the
// builtins the function runs with hold the interpreter's own objects.
bool seed_sees_builtins(PyObject* seed_fn, PyObject* random_module) {
  PyObject* globals = PyModule_GetDict(random_module);
  PyObject* builtins = reinterpret_cast<PyFunctionObject*>(seed_fn)->func_builtins;
  if (builtins == nullptr || !PyDict_Check(builtins)) return false;
  const std::pair<const char*, PyTypeObject*> types[] = {
      {"str", &PyUnicode_Type}, {"bytes", &PyBytes_Type}, {"bytearray", &PyByteArray_Type},
      {"type", &PyType_Type},   {"int", &PyLong_Type},    {"float", &PyFloat_Type},
      {"super", &PySuper_Type}};
  for (const auto& [name, type] : types) {
    if (PyDict_GetItem(globals, name_of(name)) != nullptr) return false;
    if (PyDict_GetItem(builtins, name_of(name)) != reinterpret_cast<PyObject*>(type)) return false;
  }
  if (PyDict_GetItem(globals, name_of("isinstance")) != nullptr) return false;
  PyObject* fn = PyDict_GetItem(builtins, name_of("isinstance"));
  if (fn == nullptr || !PyCFunction_Check(fn)) return false;
  PyObject* owner = PyCFunction_GET_SELF(fn);
  if (owner == nullptr || !PyModule_Check(owner)) return false;
  PyObject* owner_name = PyDict_GetItem(PyModule_GetDict(owner), name_of("__name__"));
  return owner_name != nullptr && PyUnicode_Check(owner_name) &&
         PyUnicode_CompareWithASCIIString(owner_name, "builtins") == 0 &&
         std::strcmp(reinterpret_cast<PyCFunctionObject*>(fn)->m_ml->ml_name, "isinstance") == 0;
}

// A function of the random module under this qualified name whose code is
// still the one compiled from the module's source.
bool is_random_source_function(PyObject* fn, PyObject* random_module, const char* qualname) {
  if (!is_random_function(fn, random_module, qualname)) return false;
  PyObject* code = PyFunction_GET_CODE(fn);
  PyObject* file = PyDict_GetItem(PyModule_GetDict(random_module), name_of("__file__"));
  PyObject* co_file = reinterpret_cast<PyCodeObject*>(code)->co_filename;
  return file != nullptr && PyUnicode_Check(file) && co_file != nullptr &&
         PyUnicode_Check(co_file) && PyUnicode_Compare(file, co_file) == 0;
}

// True when random.Random(seed) would make a generator of the standard class
// through its standard __init__ and seed, running no code that anything
// could observe (no tracing or profiling either), for a seed that is an int
// or a bool: the C generator then seeds itself from abs(seed).
bool seeds_as_int(PyObject* random_module, PyObject* cls, PyObject* seed) {
  if (!PyLong_CheckExact(seed) && !PyBool_Check(seed)) return false;
  if (!PyModule_Check(random_module)) return false;
  PyThreadState* tstate = PyThreadState_Get();
  if (tstate->c_profilefunc != nullptr || tstate->c_tracefunc != nullptr) return false;
  if (!PyType_Check(cls) || Py_TYPE(cls) != &PyType_Type) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  PyRef base = c_generator_type();
  if (!PyType_Check(base.get()) || reinterpret_cast<PyObject*>(type->tp_base) != base.get())
    return false;
  auto* base_type = reinterpret_cast<PyTypeObject*>(base.get());
  if (type->tp_new != base_type->tp_new || type->tp_getattro != PyObject_GenericGetAttr ||
      type->tp_setattro != PyObject_GenericSetAttr || type->tp_alloc != base_type->tp_alloc)
    return false;
  if (class_attribute(cls, "__new__") != class_attribute(base.get(), "__new__") ||
      class_attribute(cls, "gauss_next") != nullptr)
    return false;
  PyObject* seed_fn = class_attribute(cls, "seed");
  return is_random_source_function(class_attribute(cls, "__init__"), random_module,
                                   "Random.__init__") &&
         is_random_source_function(seed_fn, random_module, "Random.seed") &&
         seed_sees_builtins(seed_fn, random_module) && is_own_method(base.get(), "seed") &&
         is_own_method(base.get(), "random") && is_own_method(base.get(), "getrandbits");
}

// The 32-bit words of abs(seed), least significant first; one word 0 for 0.
std::vector<std::uint32_t> seed_words(PyObject* seed) {
  PyRef magnitude = own(PyNumber_Absolute(seed));
  const std::size_t bits = _PyLong_NumBits(magnitude.get());
  if (bits == static_cast<std::size_t>(-1)) check_error();
  const std::size_t count = bits == 0 ? 1 : (bits - 1) / 32 + 1;
  std::vector<unsigned char> bytes(count * 4);
  // The public call from 3.13 on, where _PyLong_AsByteArray gained a
  // parameter.  Before 3.13 that call stays: the public route there,
  // int.to_bytes, ran the same instructions but left the annealing about a
  // fifth slower on a dense circuit, an effect of code placement.
#if PY_VERSION_HEX >= 0x030D0000
  if (PyLong_AsNativeBytes(magnitude.get(), bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                           Py_ASNATIVEBYTES_LITTLE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER) < 0)
    throw PythonError{};
#else
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(magnitude.get()), bytes.data(),
                          bytes.size(), 1, 0) < 0)
    throw PythonError{};
#endif
  std::vector<std::uint32_t> words(count);
  for (std::size_t i = 0; i < count; ++i) {
    words[i] = static_cast<std::uint32_t>(bytes[4 * i]) |
               static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
               static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
  }
  return words;
}

class Draws {
 public:
  Draws(PyObject* random_module, PyObject* seed) {
    PyRef cls = own(PyObject_GetAttr(random_module, name_of("Random")));
    if (seeds_as_int(random_module, cls.get(), seed) &&
        is_standard_class(random_module, cls.get())) {
      // Seeded at the first draw, which may come with the GIL released.
      seed_words_ = seed_words(seed);
      native_ = true;
      return;
    }
    rng_ = own(PyObject_CallOneArg(cls.get(), seed));
    native_ = is_standard_generator(random_module, cls.get(), rng_.get()) && load_state();
  }

  bool native() const { return native_; }
  // Whether the stream is still to be seeded, natively, from these words.
  bool seeded_with(const std::vector<std::uint32_t>& words) const {
    return native_ && !seed_words_.empty() && seed_words_ == words;
  }
  MersenneTwister& stream() {
    if (!seed_words_.empty()) {
      mt_.seed(seed_words_);
      seed_words_.clear();
    }
    return mt_;
  }

  // choice(seq) natively: the index drawn for a sequence of `len` items.
  std::size_t below(std::size_t len) { return static_cast<std::size_t>(stream().below(len)); }

  // choice(seq) through the generator object.
  PyRef choice(PyObject* seq) {
    PyObject* args[] = {rng_.get(), seq};
    return own(PyObject_VectorcallMethod(name_of("choice"), args, 2, nullptr));
  }

  // random()
  Num uniform() {
    if (native_) return Num::real(stream().uniform());
    PyObject* args[] = {rng_.get()};
    return Num::of(own(PyObject_VectorcallMethod(name_of("random"), args, 1, nullptr)));
  }

 private:
  // getstate() is (3, (624 words..., index), gauss_next).
  bool load_state() {
    PyRef state = own(PyObject_CallMethod(rng_.get(), "getstate", nullptr));
    if (!PyTuple_Check(state.get()) || PyTuple_GET_SIZE(state.get()) != 3) return false;
    PyObject* version = PyTuple_GET_ITEM(state.get(), 0);
    PyObject* words = PyTuple_GET_ITEM(state.get(), 1);
    if (!PyLong_CheckExact(version) || PyLong_AsLong(version) != 3) {
      check_error();
      return false;
    }
    if (!PyTuple_Check(words) || PyTuple_GET_SIZE(words) != MersenneTwister::kN + 1) return false;
    std::array<std::uint32_t, MersenneTwister::kN> mt{};
    for (int i = 0; i <= MersenneTwister::kN; ++i) {
      const unsigned long w = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(words, i));
      if (w == static_cast<unsigned long>(-1)) check_error();
      if (i < MersenneTwister::kN) {
        mt[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(w);
      } else {
        if (w > static_cast<unsigned long>(MersenneTwister::kN)) return false;
        mt_.load(mt, static_cast<int>(w));
      }
    }
    return true;
  }

  PyRef rng_;
  bool native_ = false;
  MersenneTwister mt_;
  std::vector<std::uint32_t> seed_words_;  // still to seed mt_ with
};

// ---------------------------------------------------------------------------
// Cost matrices

// sum(interactions.values()) over native counts: an exact integer sum when
// the counts are whole numbers (as the host sums ints), otherwise a double
// sum from the left; then max(total, 1) as a double.
double count_total(const std::vector<Interaction>& pairs) {
  bool whole = true;
  for (const Interaction& p : pairs) {
    whole = whole && std::isfinite(p.cnt) && p.cnt == std::trunc(p.cnt) &&
            std::fabs(p.cnt) < 9.2e18;
  }
  if (whole) {
    __extension__ using Wide = __int128;  // no partial sum of int64 counts overflows it
    Wide sum = 0;
    for (const Interaction& p : pairs) sum += static_cast<std::int64_t>(p.cnt);
    return sum < 1 ? 1.0 : static_cast<double>(sum);
  }
  double sum = 0.0;
  for (const Interaction& p : pairs) sum += p.cnt;
  return 1 > sum ? 1.0 : sum;
}

// The nested dictionaries {qa: {qb: entry}} of a flat matrix of numbers.
template <typename Entry>
PyRef nested_dicts(std::size_t n, const std::vector<Entry>& w) {
  PyRef outer = own(PyDict_New());
  std::vector<PyRef> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.push_back(own(PyLong_FromSize_t(i)));
  for (std::size_t qa = 0; qa < n; ++qa) {
    PyRef row = own(PyDict_New());
    for (std::size_t qb = 0; qb < n; ++qb) {
      PyRef value;
      if constexpr (std::is_same_v<Entry, double>) {
        value = own(PyFloat_FromDouble(w[qa * n + qb]));
      } else {
        value = w[qa * n + qb].object();
      }
      check(PyDict_SetItem(row.get(), keys[qb].get(), value.get()));
    }
    check(PyDict_SetItem(outer.get(), keys[qa].get(), row.get()));
  }
  return outer;
}

PyRef cost_object(CostMatrix& m) {
  if (!m.object) m.object = nested_dicts(m.n, m.w);
  return m.object;
}

// The index 0 .. n-1 of a logical qubit given as an object, found as a dict
// with the keys 0 .. n-1 finds it; KeyError otherwise.
class LogicalIndex {
 public:
  explicit LogicalIndex(std::size_t n) : n_(n) {}

  std::size_t operator()(PyObject* key) {
    if (PyLong_CheckExact(key)) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(key, &overflow);
      if (v == -1 && overflow == 0) check_error();
      if (overflow == 0 && v >= 0 && static_cast<unsigned long long>(v) < n_)
        return static_cast<std::size_t>(v);
      raise_key_error_object(key);
    }
    if (!table_) {
      table_ = own(PyDict_New());
      for (std::size_t i = 0; i < n_; ++i) {
        PyRef k = own(PyLong_FromSize_t(i));
        check(PyDict_SetItem(table_.get(), k.get(), k.get()));
      }
    }
    PyRef hold = PyRef::borrow(key);
    PyObject* found = PyDict_GetItemWithError(table_.get(), hold.get());
    if (found == nullptr) {
      check_error();
      raise_key_error_object(key);
    }
    return static_cast<std::size_t>(PyLong_AsSize_t(found));
  }

 private:
  std::size_t n_;
  PyRef table_;
};

// _build_cost_matrix on a counter object, read as the host reads it:
// sum(values()) first, then the items in order, each taken apart into
// (key, count) and the key into (qa, qb).
struct ObjectMatrix {
  std::size_t n = 0;
  std::vector<Num> w;
  bool all_floats() const {
    return std::all_of(w.begin(), w.end(), [](const Num& x) { return x.is_float(); });
  }
};

ObjectMatrix read_cost_matrix(const ModuleNamespace& ns, PyObject* counter, std::size_t n) {
  ObjectMatrix m;
  m.n = n;
  m.w.resize(n * n);
  PyRef values = own(PyObject_CallMethodNoArgs(counter, ns.names().values));
  PyRef sum = PyRef::borrow(PyDict_GetItem(PyEval_GetBuiltins(), name_of("sum")));
  if (!sum) {
    PyErr_SetString(PyExc_NameError, "name 'sum' is not defined");
    throw PythonError{};
  }
  const Num total = Num::of(own(PyObject_CallOneArg(sum.get(), values.get())));
  const Num one = int_num(1);
  Num cumulative = Num::real(0.0);
  LogicalIndex index(n);

  PyRef items = own(PyObject_CallMethodNoArgs(counter, ns.names().items));
  PyRef it = own(PyObject_GetIter(items.get()));
  while (PyRef item = next_item(it.get())) {
    Two entry = unpack_two(item.get());
    Two key = unpack_two(entry.first.get());
    const Num cnt = Num::of(entry.second);
    const Num& bound = compare(one, total, Py_GT) ? one : total;  // max(total, 1)
    const Num weight = arith(Num::real(1.0), arith(cumulative, bound, Op::div), Op::sub);
    cumulative = arith(cumulative, cnt, Op::iadd);
    const std::size_t qa = index(key.first.get());
    const std::size_t qb = index(key.second.get());
    Num& ab = m.w[qa * n + qb];
    ab = arith(ab, arith(cnt, weight, Op::mul), Op::iadd);
    Num& ba = m.w[qb * n + qa];
    ba = arith(ba, arith(cnt, weight, Op::mul), Op::iadd);
  }
  check_error();
  return m;
}

// range(n) for a count given as an object: its length.  A matrix too large
// to hold raises MemoryError, as building it in the host would.
std::size_t range_length(PyObject* n) {
  PyRef index = own(PyNumber_Index(n));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && overflow == 0) check_error();
  if (overflow < 0 || (overflow == 0 && v <= 0)) return 0;
  if (overflow > 0 || v > (1LL << 28)) throw std::bad_alloc{};
  return static_cast<std::size_t>(v);
}

// ---------------------------------------------------------------------------
// Layout cost on objects: _sa_cost step by step.

Num sa_cost_objects(const ModuleNamespace& ns, PyObject* layout, PyObject* cost_m, PyObject* chip,
                    PyObject* qubits_log) {
  Num total = Num::real(0.0);
  const Num one = int_num(1);
  PyRef outer = own(PyObject_GetIter(qubits_log));
  while (PyRef qa = next_item(outer.get())) {
    PyRef inner = own(PyObject_GetIter(qubits_log));
    while (PyRef qb = next_item(inner.get())) {
      if (check(PyObject_RichCompareBool(qa.get(), qb.get(), Py_LT)) == 0) continue;
      PyRef row = own(PyObject_GetItem(cost_m, qa.get()));
      const Num w = Num::of(own(PyObject_GetItem(row.get(), qb.get())));
      if (at_most_zero(w)) continue;
      PyRef distance = own(PyObject_GetAttr(chip, ns.names().distance));
      PyRef pa = own(PyObject_GetItem(layout, qa.get()));
      PyRef pb = own(PyObject_GetItem(layout, qb.get()));
      PyObject* args[] = {pa.get(), pb.get()};
      const Num d = Num::of(own(PyObject_Vectorcall(distance.get(), args, 2, nullptr)));
      total = arith(total, arith(w, arith(d, one, Op::sub), Op::mul), Op::iadd);
    }
    check_error();
  }
  check_error();
  return total;
}

// ---------------------------------------------------------------------------
// The refinement

// The interacting pairs of a dense matrix, as the cost visits them: qa < qb
// in nested ascending order, those with a weight that is not <= 0.
struct WeightedPair {
  std::size_t a, b;
  double w;
};

std::vector<WeightedPair> weighted_pairs(const CostMatrix& m) {
  std::vector<WeightedPair> pairs;
  for (std::size_t a = 0; a < m.n; ++a) {
    for (std::size_t b = a + 1; b < m.n; ++b) {
      const double w = m.w[a * m.n + b];
      if (!(w <= 0)) pairs.push_back({a, b, w});
    }
  }
  return pairs;
}

// chip.distance between the physical qubits of the interacting pairs.  Moves
// only exchange the qubits of two logical qubits, so the qubits in use never
// change.  A chip whose calls cannot be observed (a native chip) is asked each
// distance once, when a cost first needs it, and the answer is kept in a
// table over the qubits in use; a chip whose calls run Python code is asked
// at every evaluation, as the algorithm does.
class Distances {
 public:
  Distances(Chip& chip, const std::vector<Qubit>& in_use) : chip_(chip) {
    if (chip.observable()) return;
    // A native chip's own table answers for its qubits without a call.
    if (const ChipCore* core = chip.tables_for(in_use)) {
      core_ = core;
      return;
    }
    for (Qubit q : in_use) {
      const auto at = static_cast<std::size_t>(q);
      if (at >= slot_.size()) slot_.resize(at + 1, -1);
      int& slot = slot_[at];
      if (slot < 0) {
        slot = static_cast<int>(rows_);
        ++rows_;
      }
    }
    table_.assign(rows_ * rows_, 0.0);
    known_.assign(rows_ * rows_, 0);
    row_of_.resize(in_use.size());
  }

  // chip.distance(pos[a], pos[b]) for each pair (a, b), in order.
  const std::vector<double>& measure(const std::vector<WeightedPair>& pairs,
                                     const std::vector<Qubit>& pos) {
    d_.resize(pairs.size());
    if (core_ != nullptr) {
      const double* table = core_->distances.data();
      const std::size_t size = core_->ids.size();
      double* d = d_.data();
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto p = static_cast<std::size_t>(pos[pairs[i].a]);
        const auto q = static_cast<std::size_t>(pos[pairs[i].b]);
        d[i] = table[p * size + q];
      }
      return d_;
    }
    if (table_.empty()) {
      for (std::size_t i = 0; i < pairs.size(); ++i)
        d_[i] = chip_.distance(pos[pairs[i].a], pos[pairs[i].b]);
      return d_;
    }
    for (std::size_t l = 0; l < pos.size(); ++l)
      row_of_[l] = static_cast<std::size_t>(slot_[static_cast<std::size_t>(pos[l])]);
    // The tables keep their size from here on: their data pointers stay
    // valid across learn(), and held in locals they stay in registers.
    const std::size_t* row_of = row_of_.data();
    const unsigned char* known = known_.data();
    const double* table = table_.data();
    double* d = d_.data();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const WeightedPair& p = pairs[i];
      const std::size_t cell = row_of[p.a] * rows_ + row_of[p.b];
      if (!known[cell]) learn(cell, pos[p.a], pos[p.b]);
      d[i] = table[cell];
    }
    return d_;
  }

 private:
  void learn(std::size_t cell, Qubit p, Qubit q) {
    table_[cell] = chip_.distance(p, q);
    known_[cell] = 1;
  }

  Chip& chip_;
  const ChipCore* core_ = nullptr;    // set: distances read from the native chip's table
  std::vector<int> slot_;             // qubit -> its row in the table, -1 when not in use
  std::size_t rows_ = 0;
  std::vector<double> table_;
  std::vector<unsigned char> known_;
  std::vector<std::size_t> row_of_;   // logical qubit -> row of its qubit
  std::vector<double> d_;             // per pair, the last measure()
};

// The layout cost on a native chip's distance table, kept with its running
// sums so that a proposal need not add up the whole cost again.
//
// The cost is the sum, from the left, of one term per interacting pair, in
// the pairs' fixed order.  A move changes the qubits of two logical qubits
// only, so only the terms of the pairs that hold one of them change.  The
// running sums of the current layout are kept: the sum before the first
// changed pair is the same as the current one, and the new cost resumes the
// summation from there with the same terms added in the same order, so it
// has the bits that the whole sum from the start would have.  Past the last
// changed pair every term is the current one; if the running sum there is
// the current one, bit for bit, so is every later sum and the total.
class PrefixCost {
 public:
  PrefixCost(const std::vector<WeightedPair>& pairs, std::size_t n, const ChipCore& core,
             const std::vector<Qubit>& pos)
      : table_(core.distances.data()), size_(core.ids.size()) {
    const std::size_t count = pairs.size();
    pairs_.reserve(count);
    first_.assign(n, count);
    last_.assign(n, 0);
    for (std::size_t i = 0; i < count; ++i) {
      const WeightedPair& p = pairs[i];
      pairs_.push_back({static_cast<std::uint32_t>(p.a), static_cast<std::uint32_t>(p.b), p.w});
      for (std::size_t l : {p.a, p.b}) {
        first_[l] = std::min(first_[l], i);
        last_[l] = i;
      }
    }
    prefix_.assign(count + 1, 0.0);
    next_.assign(count + 1, 0.0);
    double total = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
      total += term(i, pos.data());
      prefix_[i + 1] = total;
    }
  }

  // The cost of the current layout.
  double total() const { return prefix_.back(); }

  // The cost of `pos`, the current layout with the qubits of l1 and l2 moved.
  // Kept out of line, so that the sum stays in a register.
  [[gnu::noinline]] double propose(const Qubit* pos, std::size_t l1, std::size_t l2) {
    const std::size_t count = pairs_.size();
    const std::size_t from = std::min(first_[l1], first_[l2]);
    from_ = to_ = from;
    if (from >= count) return prefix_[count];
    const std::size_t last = std::max(last_[l1], last_[l2]);
    double* next = next_.data();
    double sum = prefix_[from];
    std::size_t i = from;
    for (; i <= last; ++i) {
      sum += term(i, pos);
      next[i + 1] = sum;
    }
    to_ = i;
    if (same_bits(sum, prefix_[i])) return prefix_[count];
    for (; i < count; ++i) {
      sum += term(i, pos);
      next[i + 1] = sum;
    }
    to_ = count;
    return sum;
  }

  // The proposed layout becomes the current one.
  void accept() {
    double* prefix = prefix_.data();
    const double* next = next_.data();
    for (std::size_t i = from_ + 1; i <= to_; ++i) prefix[i] = next[i];
  }

 private:
  struct Pair {
    std::uint32_t a, b;
    double w;
  };

  // w * (d - 1), as the cost of the whole layout computes it.
  double term(std::size_t i, const Qubit* pos) const {
    const Pair& p = pairs_[i];
    const auto qa = static_cast<std::size_t>(pos[p.a]);
    const auto qb = static_cast<std::size_t>(pos[p.b]);
    return p.w * (table_[qa * size_ + qb] - 1.0);
  }

  static bool same_bits(double x, double y) {
    std::uint64_t a, b;
    std::memcpy(&a, &x, sizeof a);
    std::memcpy(&b, &y, sizeof b);
    return a == b;
  }

  const double* table_;
  std::size_t size_;
  std::vector<Pair> pairs_;
  std::vector<std::size_t> first_, last_;  // per logical qubit: its first and last pair
  std::vector<double> prefix_;             // prefix_[i]: the sum of the first i terms
  std::vector<double> next_;               // the same for the last proposal, at from_+1 .. to_
  std::size_t from_ = 0, to_ = 0;
};

// Where the cost matrix comes from: the native pairs, or a counter object to
// be read as the host reads it.
struct CostSource {
  const Interactions* native = nullptr;
  PyObject* counter = nullptr;
  PyObject* object() const { return native ? native->counter() : counter; }
};

class Refinement {
 public:
  Refinement(const ModuleNamespace& ns, Chip& chip, const CostSource& source, PyObject* seed,
             const Foreseen* foreseen = nullptr)
      : env_(ns), chip_(chip), source_(source), seed_(seed), foreseen_(foreseen) {
    math_ = ns.import_module(ns.names().math);
    random_ = ns.import_module(ns.names().random);
  }

  Layout run_native_input(Layout& layout) {
    const std::size_t n = layout.logical.size();
    if (n < 2) {
      Layout copy;
      copy.logical = layout.logical;
      copy.physical = layout.physical;
      copy.native = true;
      return copy;
    }
    std::vector<Qubit> pos;
    const bool plain = plain_positions(layout, pos);
    if (plain && builds_unseen(n, pos)) return anneal_unseen(layout.logical, std::move(pos));
    CostMatrix cost = build_cost(n, plain);
    if (plain && !cost.object && !env_.rebound(Fn::sa_cost))
      return anneal_native(cost, layout.logical, std::move(pos));
    PyRef start = own(PyDict_Copy(layout_object(chip_, layout)));
    PyRef sorted = own(PyDict_Keys(start.get()));
    check(PyList_Sort(sorted.get()));
    return anneal_objects(cost, start.get(), sorted.get());
  }

  Layout run_object_input(PyObject* layout) {
    PyRef keys = own(PyObject_CallMethodNoArgs(layout, env_.names().keys));
    PyRef logicals = own(PySequence_List(keys.get()));
    check(PyList_Sort(logicals.get()));
    const auto n = static_cast<std::size_t>(PyList_GET_SIZE(logicals.get()));
    if (n < 2) return object_layout(dict_copy(layout));
    bool plain = true;
    for (std::size_t i = 0; i < n && plain; ++i) {
      PyObject* k = PyList_GET_ITEM(logicals.get(), static_cast<Py_ssize_t>(i));
      plain = PyLong_CheckExact(k) && PyLong_AsSsize_t(k) == static_cast<Py_ssize_t>(i);
      if (!plain) PyErr_Clear();  // a key beyond Py_ssize_t is simply not 0 .. n-1
    }
    CostMatrix cost = build_cost(n, plain);
    PyRef start = dict_copy(layout);
    if (plain && !cost.object && !env_.rebound(Fn::sa_cost)) {
      std::vector<Logical> order;
      std::vector<Qubit> pos(n, -1);
      if (read_plain(start.get(), n, order, pos)) return anneal_native(cost, order, std::move(pos));
    }
    return anneal_objects(cost, start.get(), logicals.get());
  }

  // The steps below are also those of refine_ahead, which makes the same
  // search before the refinement's turn.

  // For a layout whose logical qubits are exactly 0 .. n-1: pos[l], the
  // physical qubit of each.
  static bool plain_positions(const Layout& layout, std::vector<Qubit>& pos) {
    std::vector<Logical> logicals = layout.logical;
    std::sort(logicals.begin(), logicals.end());
    const std::size_t n = logicals.size();
    for (std::size_t i = 0; i < n; ++i)
      if (logicals[i] != static_cast<Logical>(i)) return false;
    pos.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      pos[static_cast<std::size_t>(layout.logical[i])] = layout.physical[i];
    return true;
  }

  // Whether the cost matrix, the cost and the search need nothing but the
  // chip's tables: pairs that all index the matrix (building it raises
  // nothing), and qubits of a native chip that answers every distance and
  // neighbour from its tables.
  static bool tables_answer(const Chip& chip, const Interactions& interactions, std::size_t n,
                            const std::vector<Qubit>& pos) {
    return !chip.observable() && chip.tables_for(pos) != nullptr &&
           interactions.within(static_cast<Logical>(n));
  }

  // Everything after the generator when tables_answer(...) and the draws
  // are native: the cost matrix, the initial cost and the search, none of
  // which needs the GIL.
  static Layout anneal_without_gil(Chip& chip, const Interactions& interactions,
                                   const std::vector<Logical>& order, std::vector<Qubit> pos,
                                   MersenneTwister& mt, GilReleased& released) {
    const CostMatrix cost = build_cost_matrix(interactions, static_cast<Logical>(pos.size()));
    const std::vector<WeightedPair> pairs = weighted_pairs(cost);
    Distances distances(chip, pos);
    double best_cost = cost_of(pairs, pos, distances);
    anneal_on_tables(*chip.native_tables(), pairs, order, mt, released, pos, best_cost);
    return native_result(order, pos);
  }

 private:
  // dict(layout)
  static PyRef dict_copy(PyObject* layout) {
    return own(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), layout));
  }

  static Layout object_layout(PyRef dict) {
    Layout out;
    out.object = std::move(dict);
    return out;
  }

  // cost_m = _build_cost_matrix(chip, interactions, n), through the
  // namespace.  A dense matrix of doubles unless a rebound function built
  // it or its entries are not all floats.
  CostMatrix build_cost(std::size_t n, bool plain_keys) {
    CostMatrix m;
    m.n = n;
    if (PyRef fn = env_.rebound(Fn::build_cost_matrix)) {
      PyRef count = own(PyLong_FromSize_t(n));
      PyObject* args[] = {chip_.object(), source_.object(), count.get()};
      m.object = ModuleNamespace::call(fn.get(), args);
      return m;
    }
    if (source_.native) return build_cost_matrix(*source_.native, static_cast<Logical>(n));
    ObjectMatrix om = read_cost_matrix(env_, source_.counter, n);
    if (plain_keys && om.all_floats()) {
      m.w.resize(om.w.size());
      for (std::size_t i = 0; i < om.w.size(); ++i) m.w[i] = om.w[i].v;
    } else {
      m.object = nested_dicts(n, om.w);
    }
    return m;
  }

  // Whether the cost matrix of the native pairs, the cost and the search
  // can all be left until the generator is made, and then run with the GIL
  // released: the module's own _build_cost_matrix and _sa_cost, and
  // tables_answer(...).  None of that work can then be observed, nor fail,
  // so making the generator first changes nothing.
  bool builds_unseen(std::size_t n, const std::vector<Qubit>& pos) const {
    return source_.native != nullptr && !env_.rebound(Fn::build_cost_matrix) &&
           !env_.rebound(Fn::sa_cost) && tables_answer(chip_, *source_.native, n, pos);
  }

  // The refinement when builds_unseen(n, pos): the generator, then
  // everything else, with the GIL released when the draws are native.  A
  // search worked out ahead for this very layout and seed stands for it.
  Layout anneal_unseen(const std::vector<Logical>& order, std::vector<Qubit> pos) {
    Draws draws(random_.get(), seed_);
    if (!draws.native()) {
      const CostMatrix cost = build_cost_matrix(*source_.native, static_cast<Logical>(pos.size()));
      return anneal_native(cost, order, std::move(pos), &draws);
    }
    if (foreseen_ != nullptr && draws.seeded_with(foreseen_->seed_words) &&
        foreseen_->order == order && foreseen_->pos == pos)
      return foreseen_->result;
    GilReleased released;
    return anneal_without_gil(chip_, *source_.native, order, std::move(pos), draws.stream(),
                              released);
  }


  // The copied layout as index vectors, when its keys are exactly 0 .. n-1
  // and its values ints.  Other physical qubits stay with the search on
  // objects, which hashes them only where the reverse map is built.
  bool read_plain(PyObject* dict, std::size_t n, std::vector<Logical>& order,
                  std::vector<Qubit>& pos) {
    if (static_cast<std::size_t>(PyDict_GET_SIZE(dict)) != n) return false;
    PyRef items = own(PyDict_Items(dict));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      PyObject* key = PyTuple_GET_ITEM(item, 0);
      if (!PyLong_CheckExact(key)) return false;
      const Py_ssize_t k = PyLong_AsSsize_t(key);
      if (k == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      if (k < 0 || static_cast<std::size_t>(k) >= n) return false;
      PyRef value = PyRef::borrow(PyTuple_GET_ITEM(item, 1));
      if (!PyLong_CheckExact(value.get())) return false;
      pos[static_cast<std::size_t>(k)] = chip_.intern(value.get());
      order.push_back(k);
    }
    return true;
  }

  // --- the native search --------------------------------------------------

  // _sa_cost: the distances first (the chip calls in the cost's order),
  // then their weighted sum, which runs no code of the chip.  Kept out of
  // line: inlined into the search loop, the sum's accumulator was kept in
  // memory, which made a native chip's refinement several times slower.
  [[gnu::noinline]] static double cost_of(const std::vector<WeightedPair>& pairs,
                                          const std::vector<Qubit>& pos, Distances& distances) {
    const std::vector<double>& d = distances.measure(pairs, pos);
    double total = 0.0;
    for (std::size_t i = 0; i < pairs.size(); ++i) total += pairs[i].w * (d[i] - 1.0);
    return total;
  }

  // `ready`: the generator, when it has been made already.
  Layout anneal_native(const CostMatrix& cost, const std::vector<Logical>& order,
                       std::vector<Qubit> pos, Draws* ready = nullptr) {
    const std::size_t n = pos.size();
    const std::vector<WeightedPair> pairs = weighted_pairs(cost);
    std::vector<Qubit> best = pos;
    Distances distances(chip_, best);
    double best_cost = cost_of(pairs, best, distances);
    std::vector<Qubit> cur = best;
    double cur_cost = best_cost;
    std::optional<Draws> made;
    if (ready == nullptr) made.emplace(random_.get(), seed_);
    Draws& draws = ready != nullptr ? *ready : *made;

    // With native draws on qubits that the chip answers from its tables, a
    // step runs no Python code: the search then runs with the GIL released.
    const ChipCore* tables = draws.native() ? chip_.tables_for(cur) : nullptr;
    if (tables != nullptr) {
      GilReleased released;
      anneal_on_tables(*tables, pairs, order, draws.stream(), released, best, best_cost);
      return native_result(order, best);
    }

    // cur_rev: physical qubit -> logical qubit, the last one in layout order
    // winning for a physical qubit given twice.
    std::vector<int> rev;
    auto occupant = [&](Qubit q) -> int& {
      const auto at = static_cast<std::size_t>(q);
      if (at >= rev.size()) rev.resize(at + 1, -1);
      return rev[at];
    };
    for (Logical l : order) occupant(cur[static_cast<std::size_t>(l)]) = static_cast<int>(l);

    PyRef qubits_log;     // for a generator that is not drawn natively
    LogicalIndex index(n);
    std::vector<Qubit> nbrs;
    for (double t = kStartTemperature; t > 1.0; t = t * kCooling) {
      for (int k = 0; k < kMarkovLength; ++k) {
        std::size_t l1;
        if (draws.native()) {
          l1 = draws.below(n);
        } else {
          if (!qubits_log) qubits_log = logical_tuple(n);
          PyRef drawn = draws.choice(qubits_log.get());
          l1 = index(drawn.get());
        }
        const Qubit p1 = cur[l1];
        const std::vector<Qubit>* listed = chip_.neighbor_list(p1);
        if (listed == nullptr) {
          chip_.neighbors(p1, nbrs);
          listed = &nbrs;
        }
        if (listed->empty()) continue;
        Qubit p2;
        if (draws.native()) {
          p2 = (*listed)[draws.below(listed->size())];
        } else {
          PyRef list = qubit_list(chip_, *listed);
          PyRef drawn = draws.choice(list.get());
          p2 = chip_.intern(drawn.get());
        }
        const int l2 = occupant(p2);
        if (l2 < 0) continue;
        const auto other = static_cast<std::size_t>(l2);
        place(cur, occupant, l1, p2, other, p1);
        const double new_cost = cost_of(pairs, cur, distances);
        const double delta = new_cost - cur_cost;
        if (delta < 0 || accept_uphill(draws, Num::real(delta), t)) {
          cur_cost = new_cost;
          if (cur_cost < best_cost) {
            best_cost = cur_cost;
            best = cur;
          }
        } else {
          place(cur, occupant, l1, p1, other, p2);
        }
      }
    }
    return native_result(order, best);
  }

  // Logical a on physical pa and b on pb, in the layout and in its reverse
  // map (`occupant(q)` is the logical qubit on q): a move, or its undoing.
  template <class Occupant>
  static void place(std::vector<Qubit>& cur, Occupant& occupant, std::size_t a, Qubit pa,
                    std::size_t b, Qubit pb) {
    cur[a] = pa;
    cur[b] = pb;
    occupant(pa) = static_cast<int>(a);
    occupant(pb) = static_cast<int>(b);
  }

  static Layout native_result(const std::vector<Logical>& order, const std::vector<Qubit>& best) {
    Layout out;
    out.native = true;
    out.logical = order;
    out.physical.reserve(order.size());
    for (Logical l : order) out.physical.push_back(best[static_cast<std::size_t>(l)]);
    return out;
  }

  // The search loop of anneal_native for native draws on qubits of a native
  // chip, which answers neighbours and distances from its tables: the same
  // draws, moves and comparisons, with the cost kept by a PrefixCost.  It
  // starts from `best`, of cost `best_cost`.
  static void anneal_on_tables(const ChipCore& core, const std::vector<WeightedPair>& pairs,
                               const std::vector<Logical>& order, MersenneTwister& mt,
                               GilReleased& released, std::vector<Qubit>& best,
                               double& best_cost) {
    const std::size_t n = best.size();
    std::vector<Qubit> cur = best;
    // cur_rev: physical qubit -> logical qubit, the last one in layout order
    // winning for a physical qubit given twice.
    std::vector<int> rev(core.ids.size(), -1);
    for (Logical l : order)
      rev[static_cast<std::size_t>(cur[static_cast<std::size_t>(l)])] = static_cast<int>(l);
    PrefixCost cost(pairs, n, core, cur);
    double cur_cost = best_cost;
    std::uint32_t steps = 0;
    for (double t = kStartTemperature; t > 1.0; t = t * kCooling) {
      for (int k = 0; k < kMarkovLength; ++k) {
        if (++steps % 64 == 0 && released.signals_pending()) throw PythonError{};
        const auto l1 = static_cast<std::size_t>(mt.below(n));
        const Qubit p1 = cur[l1];
        const std::vector<int>& nbrs = core.adjacency[static_cast<std::size_t>(p1)];
        if (nbrs.empty()) continue;
        const Qubit p2 = nbrs[static_cast<std::size_t>(mt.below(nbrs.size()))];
        const int l2 = rev[static_cast<std::size_t>(p2)];
        if (l2 < 0) continue;
        const auto other = static_cast<std::size_t>(l2);
        auto occupant = [&rev](Qubit q) -> int& { return rev[static_cast<std::size_t>(q)]; };
        place(cur, occupant, l1, p2, other, p1);
        const double new_cost = cost.propose(cur.data(), l1, other);
        const double delta = new_cost - cur_cost;
        if (delta < 0 || mt.uniform() < std::exp(-delta / t)) {
          cost.accept();
          cur_cost = new_cost;
          if (cur_cost < best_cost) {
            best_cost = cur_cost;
            best = cur;
          }
        } else {
          place(cur, occupant, l1, p1, other, p2);
        }
      }
    }
  }

  // rng.random() < exp(-delta / t)
  bool accept_uphill(Draws& draws, const Num& delta, double t) {
    const Num u = draws.uniform();
    const Num bound = exp_of(math_.get(), arith(negated(delta), Num::real(t), Op::div));
    return compare(u, bound, Py_LT);
  }

  static PyRef logical_tuple(std::size_t n) {
    PyRef tuple = own(PyTuple_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i)
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i),
                       own(PyLong_FromSize_t(i)).release());
    return tuple;
  }

  // --- the search on objects ----------------------------------------------

  // _sa_cost(layout, cost_m, chip, qubits_log), looked up at every call.
  Num evaluate(PyObject* layout, PyObject* cost_m, PyObject* qubits_log) {
    if (PyRef fn = env_.rebound(Fn::sa_cost)) {
      PyObject* args[] = {layout, cost_m, chip_.object(), qubits_log};
      return Num::of(ModuleNamespace::call(fn.get(), args));
    }
    return sa_cost_objects(env_, layout, cost_m, chip_.object(), qubits_log);
  }

  PyRef draw_from(Draws& draws, PyObject* seq) {
    if (!draws.native()) return draws.choice(seq);
    const std::size_t i = draws.below(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq)));
    return PyRef::borrow(PySequence_Fast_GET_ITEM(seq, static_cast<Py_ssize_t>(i)));
  }

  static void set(PyObject* dict, PyObject* key, PyObject* value) {
    check(PyDict_SetItem(dict, key, value));
  }

  Layout anneal_objects(CostMatrix& cost, PyObject* start, PyObject* logicals) {
    PyRef cost_m = cost_object(cost);
    PyRef qubits_log = own(PyList_AsTuple(logicals));
    PyRef best_layout = PyRef::borrow(start);
    Num best_cost = evaluate(best_layout.get(), cost_m.get(), qubits_log.get());
    PyRef cur_layout = own(PyDict_Copy(best_layout.get()));
    Num cur_cost = best_cost;
    Draws draws(random_.get(), seed_);
    PyRef cur_rev = own(PyDict_New());
    {
      PyRef items = own(PyDict_Items(cur_layout.get()));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        set(cur_rev.get(), PyTuple_GET_ITEM(item, 1), PyTuple_GET_ITEM(item, 0));
      }
    }
    for (double t = kStartTemperature; t > 1.0; t = t * kCooling) {
      for (int k = 0; k < kMarkovLength; ++k) {
        PyRef q_log1 = draw_from(draws, qubits_log.get());
        PyRef q_phy1 = own(PyObject_GetItem(cur_layout.get(), q_log1.get()));
        PyRef ag = own(PyObject_GetAttr(chip_.object(), env_.names().ag));
        PyObject* nargs[] = {ag.get(), q_phy1.get()};
        PyRef found = own(PyObject_VectorcallMethod(env_.names().neighbors, nargs, 2, nullptr));
        PyRef nbrs = own(PySequence_List(found.get()));
        if (PyList_GET_SIZE(nbrs.get()) == 0) continue;
        PyRef q_phy2 = draw_from(draws, nbrs.get());
        if (check(PyDict_Contains(cur_rev.get(), q_phy2.get())) == 0) continue;
        PyRef q_log2 = own(PyObject_GetItem(cur_rev.get(), q_phy2.get()));
        set(cur_layout.get(), q_log1.get(), q_phy2.get());
        set(cur_layout.get(), q_log2.get(), q_phy1.get());
        set(cur_rev.get(), q_phy1.get(), q_log2.get());
        set(cur_rev.get(), q_phy2.get(), q_log1.get());
        Num new_cost = evaluate(cur_layout.get(), cost_m.get(), qubits_log.get());
        const Num delta = arith(new_cost, cur_cost, Op::sub);
        if (below_zero(delta) || accept_uphill(draws, delta, t)) {
          cur_cost = std::move(new_cost);
          if (compare(cur_cost, best_cost, Py_LT)) {
            best_cost = cur_cost;
            best_layout = own(PyDict_Copy(cur_layout.get()));
          }
        } else {
          set(cur_layout.get(), q_log1.get(), q_phy1.get());
          set(cur_layout.get(), q_log2.get(), q_phy2.get());
          set(cur_rev.get(), q_phy1.get(), q_log1.get());
          set(cur_rev.get(), q_phy2.get(), q_log2.get());
        }
      }
    }
    return object_layout(std::move(best_layout));
  }

  const ModuleNamespace& env_;
  Chip& chip_;
  CostSource source_;
  PyObject* seed_;
  const Foreseen* foreseen_;
  PyRef math_;
  PyRef random_;
};

}  // namespace

std::optional<std::vector<std::uint32_t>> foreseeable_seed(const ModuleNamespace& ns, PyObject* seed) {
  if (!PyLong_CheckExact(seed) && !PyBool_Check(seed)) return std::nullopt;
  const PyThreadState* tstate = PyThreadState_Get();
  if (tstate->c_profilefunc != nullptr || tstate->c_tracefunc != nullptr) return std::nullopt;
  if (ns.rebound(Fn::refine_layout) || ns.rebound(Fn::build_cost_matrix) ||
      ns.rebound(Fn::sa_cost))
    return std::nullopt;
  return seed_words(seed);
}

std::optional<Foreseen> refine_ahead(Chip& chip, const Layout& layout,
                                     const Interactions& interactions,
                                     const std::vector<std::uint32_t>& seed_words,
                                     GilReleased& released) {
  Foreseen ahead;
  if (!layout.native || layout.logical.size() < 2 ||
      !Refinement::plain_positions(layout, ahead.pos) ||
      !Refinement::tables_answer(chip, interactions, ahead.pos.size(), ahead.pos))
    return std::nullopt;
  ahead.seed_words = seed_words;
  ahead.order = layout.logical;
  MersenneTwister mt;
  mt.seed(seed_words);
  ahead.result =
      Refinement::anneal_without_gil(chip, interactions, ahead.order, ahead.pos, mt, released);
  return ahead;
}

CostMatrix build_cost_matrix(const Interactions& interactions, Logical n) {
  CostMatrix m;
  m.n = static_cast<std::size_t>(std::max<Logical>(n, 0));
  m.w.assign(m.n * m.n, 0.0);
  const double total = count_total(interactions.pairs);
  double cumulative = 0.0;
  for (const Interaction& p : interactions.pairs) {
    const double weight = 1.0 - cumulative / total;
    cumulative += p.cnt;
    if (p.qa < 0 || p.qa >= n) raise_key_error(p.qa);
    if (p.qb < 0 || p.qb >= n) raise_key_error(p.qb);
    const auto qa = static_cast<std::size_t>(p.qa);
    const auto qb = static_cast<std::size_t>(p.qb);
    m.w[qa * m.n + qb] += p.cnt * weight;
    m.w[qb * m.n + qa] += p.cnt * weight;
  }
  return m;
}

Layout refine_layout(const ModuleNamespace& ns, Chip& chip, Layout& layout,
                     const Interactions& interactions, PyObject* seed,
                     const Foreseen* foreseen) {
  CostSource source;
  source.native = &interactions;
  Refinement refinement(ns, chip, source, seed, foreseen);
  if (layout.native) return refinement.run_native_input(layout);
  return refinement.run_object_input(layout.object.get());
}

Layout call_refine_layout(const ModuleNamespace& ns, Chip& chip, Layout& layout,
                          const Interactions& interactions, PyObject* seed,
                          const Foreseen* foreseen) {
  if (PyRef fn = ns.rebound(Fn::refine_layout)) {
    PyObject* args[] = {chip.object(), layout_object(chip, layout), interactions.counter(),
                        seed};
    Layout out;
    out.object = ModuleNamespace::call(fn.get(), args, ns.names().kw_seed);
    return out;
  }
  return refine_layout(ns, chip, layout, interactions, seed, foreseen);
}

PyRef py_build_cost_matrix(const ModuleNamespace& ns, PyObject* const* args) {
  const std::size_t n = range_length(args[2]);
  ObjectMatrix m = read_cost_matrix(ns, args[1], n);
  return nested_dicts(n, m.w);
}

PyRef py_sa_cost(const ModuleNamespace& ns, PyObject* const* args) {
  return sa_cost_objects(ns, args[0], args[1], args[2], args[3]).object();
}

PyRef py_refine_layout(const ModuleNamespace& ns, PyObject* const* args) {
  std::unique_ptr<Chip> chip = make_chip(ns, args[0]);
  CostSource source;
  source.counter = args[2];
  Refinement refinement(ns, *chip, source, args[3]);
  Layout result = refinement.run_object_input(args[1]);
  return PyRef::borrow(layout_object(*chip, result));
}

}  // namespace velmora
