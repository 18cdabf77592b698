#include "bindings/log_bridge.h"

#include <cxxabi.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/holder.h"
#include "bindings/py_ref.h"
#include "bindings/python.h"
#include "support/log.h"

namespace tarnwick_python {

namespace {

using tarnwick_support::LogLevel;

constexpr const char* kDetectionLogger = "tarnwick_observation.detection";

int python_level(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return 40;
    case LogLevel::kWarn: return 30;
    case LogLevel::kInfo: return 20;
    case LogLevel::kDebug: return 10;
    case LogLevel::kTrace: return 5;
  }
  return 20;
}

// "tarnwick_observation::detection" -> "tarnwick_observation.detection".
std::string logger_name(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

PyObject* get_logger(std::string_view name) {
  PyRef logging(PyImport_ImportModule("logging"));
  if (!logging) return nullptr;
  return PyObject_CallMethod(logging.get(), "getLogger", "s#", name.data(),
                             static_cast<Py_ssize_t>(name.size()));
}

// False with an exception set when logging failed.
bool forward(LogLevel level, std::string_view target, std::string_view message) {
  PyRef logger(get_logger(logger_name(target)));
  if (!logger) return false;
  PyRef text(to_py_str(message));
  if (!text) return false;
  PyRef result(PyObject_CallMethod(logger.get(), "log", "iO", python_level(level), text.get()));
  return static_cast<bool>(result);
}

thread_local DeferredLogs* collecting = nullptr;

// Forwards one event with the interpreter lock held, keeping any exception
// the caller has set.
void forward_keeping_errors(LogLevel level, std::string_view target, std::string_view message) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    if (!forward(level, target, message)) PyErr_WriteUnraisable(nullptr);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // An event that cannot be built is dropped.
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

}  // namespace

struct DeferredLogs::Event {
  LogLevel level;
  std::string target;
  std::string message;
};

class PythonLogSink final : public tarnwick_support::LogSink {
 public:
  void log(LogLevel level, std::string_view target, std::string_view message) override {
    if (collecting != nullptr) {
      try {
        collecting->events_.push_back({level, std::string(target), std::string(message)});
      } catch (...) {
        // A sink must not throw; an event that cannot be kept is dropped.
      }
      return;
    }
    if (!Py_IsInitialized()) return;
    // The caller holds the interpreter lock inside process(); taking it again
    // keeps the sink safe for any other thread that logs.
    PyGILState_STATE gil = PyGILState_Ensure();
    forward_keeping_errors(level, target, message);
    PyGILState_Release(gil);
  }
};

DeferredLogs::DeferredLogs() : outer_(collecting) { collecting = this; }

DeferredLogs::~DeferredLogs() { collecting = outer_; }

void DeferredLogs::flush() {
  // Handlers may log through the library again; those events go where they
  // would have gone before this collection started.
  DeferredLogs* self = collecting;
  collecting = outer_;
  std::vector<Event> events = std::move(events_);
  events_.clear();
  for (const Event& e : events) forward_keeping_errors(e.level, e.target, e.message);
  collecting = self;
}

bool install_python_log_sink(bool unless_present) {
  PyRef logging(PyImport_ImportModule("logging"));
  if (!logging) return false;
  PyRef logger(get_logger(kDetectionLogger));
  if (!logger) return false;
  PyRef null_handler_type(PyObject_GetAttrString(logging.get(), "NullHandler"));
  if (!null_handler_type) return false;
  bool present = false;
  if (unless_present) {
    PyRef handlers(PyObject_GetAttrString(logger.get(), "handlers"));
    if (!handlers) return false;
    PyRef iterator(PyObject_GetIter(handlers.get()));
    if (!iterator) return false;
    while (PyRef item{PyIter_Next(iterator.get())}) {
      const int is_null = PyObject_IsInstance(item.get(), null_handler_type.get());
      if (is_null < 0) return false;
      present = present || is_null == 1;
    }
    if (PyErr_Occurred()) return false;
  }
  if (!present) {
    PyRef handler(PyObject_CallNoArgs(null_handler_type.get()));
    if (!handler) return false;
    PyRef added(PyObject_CallMethod(logger.get(), "addHandler", "O", handler.get()));
    if (!added) return false;
  }
  // Never destroyed: a log event may come at any time until the process ends.
  static PythonLogSink* const sink = new PythonLogSink();
  tarnwick_support::install_log_sink(sink);
  return true;
}

}  // namespace tarnwick_python
