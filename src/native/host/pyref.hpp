// Owned references and the error convention shared by every unit.
//
// The module is written on the CPython C API directly rather than through a
// binding generator: the argument messages, docstrings, text signatures and
// the order of the module namespace are fixed down to the byte, and a
// generator would impose its own.  The price is reference bookkeeping, which
// PyRef takes care of: every reference this code owns lives in one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

// Thrown after a CPython call failed and left its exception set.  It carries
// nothing: the exception lives in the interpreter.  It never crosses into
// CPython: `guarded`, below, turns it into a NULL return.
struct PythonError {};

// An owned (strong) reference, or none.
class PyRef {
 public:
  PyRef() = default;
  PyRef(const PyRef& other) : p_(other.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  // Takes over a new reference (which may be NULL).
  static PyRef steal(PyObject* p) { return PyRef(p); }
  // Adds a reference to a borrowed one.
  static PyRef borrow(PyObject* p) {
    Py_XINCREF(p);
    return PyRef(p);
  }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Takes over the new reference a C API call returned; throws if it failed.
inline PyRef own(PyObject* p) {
  if (p == nullptr) throw PythonError{};
  return PyRef::steal(p);
}

// Throws if a C API call returning an int status failed (-1 with an error set).
inline int check(int status) {
  if (status < 0) throw PythonError{};
  return status;
}

// Throws if a C API call left an exception set (for calls whose failure
// value is also a valid result, such as PyLong_AsLongLong's -1).
inline void check_error() {
  if (PyErr_Occurred()) throw PythonError{};
}

// Sets `type` with `message` and throws.
[[noreturn]] inline void fail(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PythonError{};
}
[[noreturn]] inline void fail(PyObject* type, const std::string& message) { fail(type, message.c_str()); }

// KeyError(key), as a failed mapping look-up raises it: the key is the
// exception's one argument, a tuple key included.
[[noreturn]] inline void raise_key_error(PyObject* key) {
  PyRef args = own(PyTuple_Pack(1, key));
  PyErr_SetObject(PyExc_KeyError, args.get());
  throw PythonError{};
}

// The boundary of the extension modules: runs the body of a Python entry
// point, whose PyRef result becomes the new reference returned.  Whatever it
// throws becomes the Python exception set, and NULL: a PythonError has its
// exception set already; an allocation that failed, or a container asked to
// grow past what memory can address, is the MemoryError the host raises when
// it runs out; anything else is a fault in this code, reported as the
// interpreter reports its own, as SystemError.  Called with the GIL held.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body().release();
  } catch (const PythonError&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  }
  return nullptr;
}

// The interned str of a name, made on first use and kept for the process.
// Callers pass string literals, whose addresses stay put, and hold the GIL.
inline PyObject* name_of(const char* literal) {
  static std::vector<std::pair<const char*, PyObject*>> made;
  for (const auto& [text, name] : made)
    if (text == literal) return name;
  PyObject* name = PyUnicode_InternFromString(literal);
  if (name == nullptr) throw PythonError{};
  made.emplace_back(literal, name);
  return name;
}

// Whether `fn` is a Python function defined in the module whose namespace is
// `globals`, under this qualified name.
inline bool is_function_of(PyObject* fn, PyObject* globals, const char* qualname) {
  if (fn == nullptr || !PyFunction_Check(fn) || PyFunction_GET_GLOBALS(fn) != globals) return false;
  PyObject* q = reinterpret_cast<PyFunctionObject*>(fn)->func_qualname;
  return q != nullptr && PyUnicode_Check(q) && PyUnicode_CompareWithASCIIString(q, qualname) == 0;
}

// Takes the GIL back on a thread that released it with PyEval_SaveThread.
//
// Once the interpreter is finalising, CPython (3.10 to 3.13) ends any other
// thread that asks for the GIL with pthread_exit, whose forced unwinding runs
// up through this thread's C++ frames; reaching a noexcept one (a destructor,
// the entry point's guard) it calls std::terminate and the whole process
// aborts.  Such a thread is parked here instead, for the rest of the
// process's short life, as later CPython versions park it themselves.  The
// look at the flag spares the common case the unwinding; a thread that
// started waiting just before finalisation began is caught on its way out.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

[[noreturn]] inline void park_thread_forever() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

inline void retake_gil(PyThreadState* state) noexcept {
  if (interpreter_finalizing()) park_thread_forever();
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // Only the thread's forced exit unwinds out of PyEval_RestoreThread.
    // Its handler never returns, so the unwinding stops here for good.
    park_thread_forever();
  }
}

// Releases the GIL for native work that touches no Python object, for as
// long as it lives.  Long runs call `signals_pending` often: every few
// milliseconds it takes the GIL back just long enough to run the
// interpreter's signal handlers, so that Ctrl-C still interrupts the run
// promptly while threads running side by side rarely contend for the GIL.
//
// Code inside a released section that does need the interpreter (raising an
// error, reading the iteration order of a host set) holds a `Reacquired`
// for that moment.
class GilReleased {
 public:
  GilReleased()
      : state_(PyEval_SaveThread()),
        outer_(std::exchange(current_, this)),
        last_check_(Clock::now()) {}
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;
  ~GilReleased() {
    current_ = outer_;
    retake_gil(state_);
  }

  // True when a handler raised (KeyboardInterrupt, say); its exception is
  // then set, to be thrown as PythonError once the GIL is back.
  bool signals_pending() {
    const Clock::time_point now = Clock::now();
    if (now - last_check_ < kCheckInterval) return false;
    last_check_ = now;
    retake_gil(state_);
    const bool raised = PyErr_CheckSignals() < 0;
    state_ = PyEval_SaveThread();
    return raised;
  }

  // Holds the GIL for as long as it lives: taken back from the innermost
  // released section of this thread, or already held if there is none.
  class Reacquired {
   public:
    Reacquired() : released_(std::exchange(current_, nullptr)) {
      if (released_ != nullptr) retake_gil(released_->state_);
    }
    Reacquired(const Reacquired&) = delete;
    Reacquired& operator=(const Reacquired&) = delete;
    ~Reacquired() {
      if (released_ != nullptr) released_->state_ = PyEval_SaveThread();
      current_ = released_;
    }

   private:
    GilReleased* released_;
  };

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kCheckInterval{5};

  PyThreadState* state_;
  GilReleased* outer_;
  Clock::time_point last_check_;
  // The innermost section of this thread that has the GIL released now; in
  // the static TLS block, which a thread gets when it starts, because the C
  // library aborts the process when it cannot allocate a dlopen'd module's
  // dynamic thread-local data on first use (a full address space).
#if defined(__GNUC__)
  __attribute__((tls_model("initial-exec")))
#endif
  static inline thread_local GilReleased* current_ = nullptr;
};

}  // namespace velmora
