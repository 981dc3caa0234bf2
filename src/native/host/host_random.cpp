// The host's random stream: the Mersenne Twister model, its check against
// the interpreter's generator, and random.Random(seed) as the host makes it.
#include "host/host_random.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace velmora {
namespace {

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


// Loads the state of a C generator's getstate(): 624 words and the index
// of the next one.  False when it has another shape.
bool load_words(MersenneTwister& mt, PyObject* words) {
  if (!PyTuple_Check(words) || PyTuple_GET_SIZE(words) != MersenneTwister::kN + 1) return false;
  std::array<std::uint32_t, MersenneTwister::kN> state{};
  for (int i = 0; i <= MersenneTwister::kN; ++i) {
    const unsigned long w = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(words, i));
    if (w == static_cast<unsigned long>(-1)) check_error();
    if (i < MersenneTwister::kN) {
      state[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(w);
    } else {
      if (w > static_cast<unsigned long>(MersenneTwister::kN)) return false;
      mt.load(state, static_cast<int>(w));
    }
  }
  return true;
}

// Compares the model with the C generator type itself, seeded natively and
// from a state read with getstate(): the first outputs for int seeds of one
// word, several words and the largest word, then getrandbits of several
// widths and random(), interleaved, for long enough that the state is
// regenerated twice.
bool compare_with_host() {
  PyRef type = c_generator_type();
  if (!PyType_Check(type.get()) ||
      std::strcmp(reinterpret_cast<PyTypeObject*>(type.get())->tp_name, "_random.Random") != 0 ||
      !is_own_method(type.get(), "getrandbits") || !is_own_method(type.get(), "random") ||
      !is_own_method(type.get(), "getstate"))
    return false;
  const char* seeds[] = {"0x10000000000000000000000007", "0", "1", "5", "0xffffffff",
                         "0x100000001", "-0x10000000000000003"};
  constexpr int kWidths[] = {1, 7, 31, 32, 33, 53, 64};
  PyRef widths[std::size(kWidths)];
  for (std::size_t i = 0; i < std::size(kWidths); ++i) widths[i] = own(PyLong_FromLong(kWidths[i]));
  int draws = 1000;  // for the first seed; a few for the others
  for (const char* text : seeds) {
    PyRef seed = own(PyLong_FromString(text, nullptr, 0));
    PyRef rng = own(PyObject_CallOneArg(type.get(), seed.get()));
    MersenneTwister seeded;
    seeded.seed(seed_words(seed.get()));
    MersenneTwister loaded;
    PyRef state = own(PyObject_CallMethodNoArgs(rng.get(), name_of("getstate")));
    if (!load_words(loaded, state.get())) return false;
    for (int i = 0; i < draws; ++i) {
      const std::size_t w = static_cast<std::size_t>(i) % std::size(kWidths);
      PyRef drawn = own(PyObject_CallMethodOneArg(rng.get(), name_of("getrandbits"), widths[w].get()));
      const unsigned long long host = PyLong_AsUnsignedLongLong(drawn.get());
      check_error();
      if (seeded.bits(kWidths[w]) != host || loaded.bits(kWidths[w]) != host) return false;
      if (i % 5 == 0) {
        PyRef u = own(PyObject_CallMethodNoArgs(rng.get(), name_of("random")));
        const double value = PyFloat_AsDouble(u.get());
        check_error();
        if (seeded.uniform() != value || loaded.uniform() != value) return false;
      }
    }
    draws = 8;
  }
  return true;
}

}  // namespace

std::vector<std::uint32_t> seed_words(PyObject* seed) {
  PyRef magnitude = own(PyNumber_Absolute(seed));
  const std::size_t bits = _PyLong_NumBits(magnitude.get());
  if (bits == static_cast<std::size_t>(-1)) check_error();
  const std::size_t count = bits == 0 ? 1 : (bits - 1) / 32 + 1;
  std::vector<unsigned char> bytes(count * 4);
  // The public call from 3.13 on, where _PyLong_AsByteArray gained a
  // parameter.  Before 3.13 that call stays: the public route there,
  // int.to_bytes, runs as many instructions (under callgrind) but leaves a
  // dense 30-qubit layout a fifth to a quarter slower on the native chip,
  // in refine.cpp as here, which points at code placement.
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

bool MersenneTwister::usable() {
  // No guarded static, for the reason IntSetOrder gives: making generators
  // can start a garbage collection that lets another thread in.
  static int known = -1;  // -1: not found yet
  if (known < 0) known = compare_with_host() ? 1 : 0;
  return known == 1;
}

void MersenneTwister::seed(const std::vector<std::uint32_t>& key) {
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

void MersenneTwister::twist() {
  constexpr int kM = 397;
  constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
  constexpr std::uint32_t kUpper = 0x80000000U;
  constexpr std::uint32_t kLower = 0x7fffffffU;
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

HostRandom::HostRandom(PyObject* random_module, PyObject* seed) {
  PyRef cls = own(PyObject_GetAttr(random_module, name_of("Random")));
  if (seeds_as_int(random_module, cls.get(), seed) &&
      is_standard_class(random_module, cls.get()) && MersenneTwister::usable()) {
    seed_words_ = seed_words(seed);
    native_ = true;
    return;
  }
  rng_ = own(PyObject_CallOneArg(cls.get(), seed));
  native_ = is_standard_generator(random_module, cls.get(), rng_.get()) && load_state() &&
            MersenneTwister::usable();
}

MersenneTwister& HostRandom::stream() {
  if (!seed_words_.empty()) {
    mt_.seed(seed_words_);
    seed_words_.clear();
  }
  return mt_;
}

PyRef HostRandom::choice(PyObject* seq) {
  PyObject* args[] = {rng_.get(), seq};
  return own(PyObject_VectorcallMethod(name_of("choice"), args, 2, nullptr));
}

PyRef HostRandom::random() {
  PyObject* args[] = {rng_.get()};
  return own(PyObject_VectorcallMethod(name_of("random"), args, 1, nullptr));
}

// getstate() is (3, (624 words..., index), gauss_next).
bool HostRandom::load_state() {
  PyRef state = own(PyObject_CallMethod(rng_.get(), "getstate", nullptr));
  if (!PyTuple_Check(state.get()) || PyTuple_GET_SIZE(state.get()) != 3) return false;
  PyObject* version = PyTuple_GET_ITEM(state.get(), 0);
  if (!PyLong_CheckExact(version) || PyLong_AsLong(version) != 3) {
    check_error();
    return false;
  }
  return load_words(mt_, PyTuple_GET_ITEM(state.get(), 1));
}

}  // namespace velmora
