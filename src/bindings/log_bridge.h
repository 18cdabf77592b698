// File: log_bridge.h
//
// Forwards the library's log events to Python's `logging`: an event with
// target "a::b" goes to the logger "a.b" at the matching level (WARN as
// WARNING, INFO as INFO), its message unchanged. A failure inside logging is
// reported as unraisable and never reaches the code that logged.
//
// While a DeferredLogs lives on a thread, the events that thread emits are
// collected instead and forwarded by flush(): a call runs the core without
// running Python code (a log handler may let other threads run, or be run
// without the interpreter lock) and logs once the core call has returned.
//
//   DeferredLogs logs;
//   auto result = core_call();  // may log
//   logs.flush();               // the events, in order, with the lock held

#ifndef TARNWICK_PYTHON_LOG_BRIDGE_H_
#define TARNWICK_PYTHON_LOG_BRIDGE_H_

#include <vector>

namespace tarnwick_python {

// Installs the forwarding sink for the whole process (of the calling
// module's copy of the library) and gives the logger
// "tarnwick_observation.detection" a NullHandler, so that nothing is printed
// unless the host configures logging; with `unless_present`, only when it has
// none yet (a second module sharing the logger). False with an exception set
// on failure.
bool install_python_log_sink(bool unless_present = false);

class DeferredLogs {
 public:
  DeferredLogs();
  // Events not flushed are dropped.
  ~DeferredLogs();
  DeferredLogs(const DeferredLogs&) = delete;
  DeferredLogs& operator=(const DeferredLogs&) = delete;

  // Forwards the events collected so far, in order; needs the interpreter
  // lock. Safe to call more than once.
  void flush();

 private:
  struct Event;
  std::vector<Event> events_;
  DeferredLogs* outer_;
  friend class PythonLogSink;
};

}  // namespace tarnwick_python

#endif  // TARNWICK_PYTHON_LOG_BRIDGE_H_
