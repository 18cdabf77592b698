// File: engine_type.h
//
// The classes of the module `tarnwick_adapters._native`: `Engine`, which owns
// one core Guard, and `Ticket`, an opaque token for reporting how a decision
// was applied. The Python package `tarnwick_adapters` wraps them; nothing
// else is meant to use them directly. Engine calls release the interpreter
// lock while the core works when the work may take long (a guard that asks
// the sidecar, texts over 16 KiB, thread state and metrics), and keep it for
// the short calls of the hot path; the Guard does its own locking and never
// calls into Python, so one Engine may be used from any number of threads at
// once.

#ifndef TARNWICK_PYTHON_ADAPTERS_ENGINE_TYPE_H_
#define TARNWICK_PYTHON_ADAPTERS_ENGINE_TYPE_H_

#include "bindings/python.h"

namespace tarnwick_python::adapters {

struct NativeTypes {
  PyTypeObject* engine = nullptr;
  PyTypeObject* ticket = nullptr;
};

// Filled in by module initialisation; the module holds the references.
NativeTypes& native_types();

// Each returns a new reference, or nullptr with an exception set.
PyTypeObject* create_engine_type();
PyTypeObject* create_ticket_type();

}  // namespace tarnwick_python::adapters

#endif  // TARNWICK_PYTHON_ADAPTERS_ENGINE_TYPE_H_
