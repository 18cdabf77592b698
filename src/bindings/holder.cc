#include "bindings/holder.h"

#include "bindings/entry.h"

namespace tarnwick_python {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

PyObject* to_py_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* raise_runtime_error(std::string_view message) {
  PyRef text(to_py_str(message));
  if (text) PyErr_SetObject(PyExc_RuntimeError, text.get());
  return nullptr;
}

}  // namespace tarnwick_python
