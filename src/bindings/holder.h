// File: holder.h
//
// The instance layout shared by the module's four classes: a Python object
// that owns exactly one C++ value and carries a borrow state. `wrap` hands a
// value to a new Python object; the value is destroyed with the object.
// Instances hold no Python references, so the types need no GC support.

#ifndef TARNWICK_PYTHON_HOLDER_H_
#define TARNWICK_PYTHON_HOLDER_H_

#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "bindings/borrow.h"
#include "bindings/entry.h"
#include "bindings/py_ref.h"
#include "bindings/python.h"

namespace tarnwick_python {

template <typename T>
struct Holder {
  PyObject_HEAD T* value;
  BorrowState borrow;
};

template <typename T>
Holder<T>* as_holder(PyObject* obj) {
  return reinterpret_cast<Holder<T>*>(obj);
}

// A new instance of `type` owning `value`; nullptr with an exception set.
template <typename T>
PyObject* wrap(PyTypeObject* type, T value) {
  auto owned = std::make_unique<T>(std::move(value));
  PyObject* obj = PyType_GenericAlloc(type, 0);
  if (obj == nullptr) return nullptr;
  Holder<T>* holder = as_holder<T>(obj);
  holder->value = owned.release();
  new (&holder->borrow) BorrowState();
  return obj;
}

// Runs `work()` with the interpreter lock released, so that other Python
// threads can run meanwhile; `work` must not touch Python objects. Taking
// the lock back may end the thread when the interpreter is exiting (the
// thread then unwinds from here), so it is not done from a destructor.
struct WithoutInterpreterLock {
  template <typename F>
  void operator()(F&& work) const {
    PyThreadState* saved = PyEval_SaveThread();
    try {
      work();
    } catch (...) {
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
  }
};
inline constexpr WithoutInterpreterLock without_interpreter_lock;

// The borrows of the module's calls: waiting, with the interpreter lock
// released, while another thread holds a conflicting borrow; failing only
// for a re-entrant conflict on the calling thread.
template <typename T>
std::optional<BorrowGuard> exclusive_borrow(Holder<T>* holder) {
  return BorrowGuard::exclusive(holder->borrow, without_interpreter_lock);
}
template <typename T>
std::optional<BorrowGuard> shared_borrow(Holder<T>* holder) {
  return BorrowGuard::shared(holder->borrow, without_interpreter_lock);
}

// The body of a read-only method: runs `body(value)` on the wrapped value
// under a shared borrow, inside `guarded`. A conflicting borrow on the
// calling thread raises RuntimeError("Already mutably borrowed").
template <typename T, typename F>
PyObject* query(PyObject* self, F&& body) {
  return guarded([&]() -> PyObject* {
    Holder<T>* holder = as_holder<T>(self);
    auto borrow = shared_borrow(holder);
    if (!borrow) return raise_runtime_error("Already mutably borrowed");
    return body(static_cast<const T&>(*holder->value));
  });
}

// tp_dealloc of a holder type.
template <typename T>
void dealloc_holder(PyObject* obj) {
  Holder<T>* holder = as_holder<T>(obj);
  delete holder->value;
  holder->value = nullptr;
  holder->borrow.~BorrowState();
  PyTypeObject* type = Py_TYPE(obj);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(obj);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// tp_new of the classes that Python code cannot instantiate.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// A str from UTF-8 bytes; undecodable bytes become U+FFFD.
PyObject* to_py_str(std::string_view text);

// Casts any function to the `void*` a type slot holds.
template <typename F>
void* slot(F* function) {
  return reinterpret_cast<void*>(function);
}

// Creates the class `name`, whose instances each own one T and which Python
// code cannot instantiate, with the `repr` slot and the `methods` table when
// given (the table must outlive the class). Nullptr with an exception set
// on failure.
template <typename T>
PyTypeObject* create_holder_type(const char* name, reprfunc repr = nullptr,
                                 PyMethodDef* methods = nullptr) {
  PyType_Slot slots[5];
  size_t n = 0;
  slots[n++] = {Py_tp_new, slot(no_constructor)};
  slots[n++] = {Py_tp_dealloc, slot(dealloc_holder<T>)};
  if (repr != nullptr) slots[n++] = {Py_tp_repr, slot(repr)};
  if (methods != nullptr) slots[n++] = {Py_tp_methods, methods};
  slots[n] = {0, nullptr};
  PyType_Spec spec = {name, static_cast<int>(sizeof(Holder<T>)), 0, Py_TPFLAGS_DEFAULT, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// Casts a METH_VARARGS | METH_KEYWORDS method to the PyCFunction of its
// method table entry.
inline PyCFunction keywords_method(PyObject* (*function)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace tarnwick_python

#endif  // TARNWICK_PYTHON_HOLDER_H_
