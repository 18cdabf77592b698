#include "bindings/adapters/plain_json.h"

#include <charconv>
#include <string>
#include <string_view>

#include "bindings/entry.h"
#include "bindings/py_ref.h"

namespace tarnwick_python::adapters {

namespace {

// The UTF-8 of an exact str, or false (error cleared) for lone surrogates.
bool utf8_of(PyObject* text, std::string_view& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

// As json's encoder escapes with ensure_ascii=False: the quote, the
// backslash and the control characters; everything else as it is.
void append_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t plain_from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.substr(plain_from));
  out.push_back('"');
}

bool append_str(PyObject* text, std::string& out) {
  std::string_view utf8;
  if (!utf8_of(text, utf8)) return false;
  append_string(utf8, out);
  return true;
}

bool append_int(PyObject* value, std::string& out) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow != 0) return false;
  if (n == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return false;
  }
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
  return true;
}

// A finite float as float.__repr__ writes it (json's own float text).
bool append_float(PyObject* value, std::string& out) {
  const double x = PyFloat_AsDouble(value);
  if (x != x || x - x != 0.0) return false;  // NaN or an infinity
  PyRef text(PyObject_Repr(value));
  std::string_view utf8;
  if (!text || !utf8_of(text.get(), utf8)) {
    PyErr_Clear();
    return false;
  }
  out.append(utf8);
  return true;
}

bool append_value(PyObject* value, int depth, std::string& out);

bool append_dict(PyObject* dict, int depth, std::string& out) {
  out.push_back('{');
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  bool first = true;
  while (PyDict_Next(dict, &pos, &key, &item)) {
    if (Py_TYPE(key) != &PyUnicode_Type) return false;
    if (!first) out.append(", ");
    first = false;
    if (!append_str(key, out)) return false;
    out.append(": ");
    if (!append_value(item, depth + 1, out)) return false;
  }
  out.push_back('}');
  return true;
}

template <typename GetItem>
bool append_array(PyObject* sequence, Py_ssize_t size, GetItem get_item, int depth,
                  std::string& out) {
  out.push_back('[');
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (i > 0) out.append(", ");
    PyObject* item = get_item(sequence, i);  // borrowed
    if (item == nullptr) {
      PyErr_Clear();
      return false;
    }
    if (!append_value(item, depth + 1, out)) return false;
  }
  out.push_back(']');
  return true;
}

bool append_value(PyObject* value, int depth, std::string& out) {
  if (value == Py_None) {
    out.append("null");
    return true;
  }
  if (value == Py_True || value == Py_False) {
    out.append(value == Py_True ? "true" : "false");
    return true;
  }
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) return append_str(value, out);
  if (type == &PyLong_Type) return append_int(value, out);
  if (type == &PyFloat_Type) return append_float(value, out);
  if (depth >= kMaxPlainDepth) return false;
  if (type == &PyDict_Type) return append_dict(value, depth, out);
  if (type == &PyList_Type) {
    return append_array(value, PyList_Size(value), PyList_GetItem, depth, out);
  }
  if (type == &PyTuple_Type) {
    return append_array(value, PyTuple_Size(value), PyTuple_GetItem, depth, out);
  }
  return false;
}

}  // namespace

bool write_plain_json(PyObject* value, std::string& out) { return append_value(value, 0, out); }

PyObject* plain_json(PyObject*, PyObject* value) {
  return guarded([&]() -> PyObject* {
    std::string out;
    if (!write_plain_json(value, out)) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  });
}

}  // namespace tarnwick_python::adapters
