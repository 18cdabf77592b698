// Initialisation of `tarnwick_adapters._native`: the two classes, the strict
// policy check, the plain JSON writer and the logging bridge, once per
// process.

#include <array>
#include <optional>
#include <string>

#include "bindings/adapters/engine_type.h"
#include "bindings/adapters/plain_json.h"
#include "bindings/binder.h"
#include "bindings/entry.h"
#include "bindings/holder.h"
#include "bindings/log_bridge.h"
#include "bindings/py_ref.h"
#include "bindings/python.h"
#include "core/policy_check.h"

namespace tarnwick_python::adapters {

NativeTypes& native_types() {
  static NativeTypes types;
  return types;
}

namespace {

constexpr const char* kValidateParams[] = {"policy"};
constexpr Signature kValidateSignature{"validate_policy()", kValidateParams};

// validate_policy(policy) -> str | None: the first problem of a policy
// document under the Guard's strict reading, or None.
PyObject* validate_policy(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyRef, 1> bound;
    if (!bind_arguments(kValidateSignature, args, kwargs, bound)) return nullptr;
    const std::optional<std::string_view> yaml = text_argument(bound[0].get(), "policy");
    if (!yaml) return nullptr;
    const std::optional<std::string> problem = tarnwick_core::check_policy_strictly(*yaml);
    if (!problem) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(problem->data(), static_cast<Py_ssize_t>(problem->size()));
  });
}

PyMethodDef kMethods[] = {
    {"validate_policy", keywords_method(validate_policy), METH_VARARGS | METH_KEYWORDS,
     "validate_policy(policy)\n--\n\n"},
    {"plain_json", plain_json, METH_O,
     "plain_json(value)\n--\n\nThe JSON text json.dumps(value, ensure_ascii=False) writes, "
     "when value is plain data of the exact built-in types; None otherwise."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "tarnwick_adapters._native",
    nullptr,
    -1,
    kMethods,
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
