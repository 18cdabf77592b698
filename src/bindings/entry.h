// File: entry.h
//
// Every function the interpreter calls runs its body through `guarded`, so no
// C++ exception ever unwinds into the interpreter: running out of memory
// becomes MemoryError and any other exception a RuntimeError with its text.
// The one unwinding let through is the interpreter ending a thread at exit
// (it unwinds the thread's stack when the thread takes the interpreter lock
// back); swallowing it would abort the process.

#ifndef TARNWICK_PYTHON_ENTRY_H_
#define TARNWICK_PYTHON_ENTRY_H_

#include <cxxabi.h>

#include <exception>
#include <new>
#include <string_view>

#include "bindings/python.h"

namespace tarnwick_python {

// Raises RuntimeError with `message`, NUL bytes and all, and returns nullptr.
PyObject* raise_runtime_error(std::string_view message);

template <typename F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_runtime_error(e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error in tarnwick");
  }
  return nullptr;
}

}  // namespace tarnwick_python

#endif  // TARNWICK_PYTHON_ENTRY_H_
