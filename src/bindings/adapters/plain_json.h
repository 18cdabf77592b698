// File: plain_json.h
//
// Plain Python data written as JSON text in C, for the Guard's hot path: the
// text is exactly what `json.dumps(value, ensure_ascii=False)` writes (its
// separators, escapes and float texts), so either writer gives the same
// call to the engine.
//
// Only plain data of the exact built-in types is written: dict with str
// keys, list, tuple (as an array), str, int within 64 signed bits, finite
// float, bool and None, at most `kMaxPlainDepth` containers deep. For
// anything else (subclasses, other objects, lone surrogates, big integers,
// NaN, cycles) the answer is "not plain" and the caller writes the value
// its own careful way; no exception is left set.
//
//   std::string out;
//   if (write_plain_json(value, out)) use(out); else fall_back(value);

#ifndef TARNWICK_PYTHON_ADAPTERS_PLAIN_JSON_H_
#define TARNWICK_PYTHON_ADAPTERS_PLAIN_JSON_H_

#include <string>

#include "bindings/python.h"

namespace tarnwick_python::adapters {

inline constexpr int kMaxPlainDepth = 100;

// Appends the JSON text of `value` to `out` and returns true, or returns
// false (with `out` in an unspecified state) when `value` is not plain data.
bool write_plain_json(PyObject* value, std::string& out);

// plain_json(value) -> str | None, the module function over the above.
PyObject* plain_json(PyObject* module, PyObject* value);

}  // namespace tarnwick_python::adapters

#endif  // TARNWICK_PYTHON_ADAPTERS_PLAIN_JSON_H_
