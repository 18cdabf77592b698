// Initialisation of `tarnwick_adapters._native`: the two classes and the
// logging bridge, once per process.

#include "python/adapters/engine_type.h"
#include "python/entry.h"
#include "python/log_bridge.h"
#include "python/py_ref.h"
#include "python/python.h"

namespace tarnwick_python::adapters {

NativeTypes& native_types() {
  static NativeTypes types;
  return types;
}

namespace {

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "tarnwick_adapters._native",
    nullptr,
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;

PyObject* init_module() {
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyRef module(PyModule_Create(&kModuleDef));
  if (!module) return nullptr;
  NativeTypes& types = native_types();
  const struct {
    const char* name;
    PyTypeObject* (*create)();
    PyTypeObject** slot;
  } classes[] = {
      {"Engine", create_engine_type, &types.engine},
      {"Ticket", create_ticket_type, &types.ticket},
  };
  for (const auto& c : classes) {
    PyRef type(reinterpret_cast<PyObject*>(c.create()));
    if (!type) return nullptr;
    if (PyModule_AddObjectRef(module.get(), c.name, type.get()) < 0) return nullptr;
    *c.slot = reinterpret_cast<PyTypeObject*>(type.release());
  }
  if (!install_python_log_sink(/*unless_present=*/true)) return nullptr;
  g_module = module.release();
  Py_INCREF(g_module);
  return g_module;
}

}  // namespace

}  // namespace tarnwick_python::adapters

PyMODINIT_FUNC PyInit__native() {
  return tarnwick_python::guarded([] { return tarnwick_python::adapters::init_module(); });
}
