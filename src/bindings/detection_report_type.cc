// The DetectionReport class: an opaque token holding one report, handed back
// to Orchestrator.record_intervention_outcome.

#include "bindings/holder.h"
#include "bindings/types.h"

namespace tarnwick_python {

using tarnwick_observation::DetectionReport;

PyTypeObject* create_detection_report_type() {
  return create_holder_type<DetectionReport>("DetectionReport");
}

PyObject* wrap_detection_report(DetectionReport report) {
  return wrap(module_types().detection_report, std::move(report));
}

}  // namespace tarnwick_python
