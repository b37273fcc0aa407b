/*
 * Wraps a copy of a db::IndexBuildStatus in a read-only Python object. The heap type is made on
 * the first new_index_build_status call and kept in g_status_type. Each attribute is a getter that
 * converts one field of the payload. The optional phase and message answer None when they are
 * empty.
 */
#include "python/index_build_status.h"

#include "python/object.h"
#include "python/to_python.h"

namespace quivra::python {
namespace {

// Null until make_status_type succeeds, then reused by every later call.
PyTypeObject* g_status_type = nullptr;

Outcome<PyRef> state_of(const db::IndexBuildStatus& s) {
  return text_to_python(db::index_build_state_name(s.state));
}
Outcome<PyRef> phase_of(const db::IndexBuildStatus& s) {
  if (!s.phase) return PyRef::none();
  return text_to_python(db::index_build_phase_name(*s.phase));
}
Outcome<PyRef> segments_done_of(const db::IndexBuildStatus& s) { return u64_to_python(s.segments_done); }
Outcome<PyRef> segments_total_of(const db::IndexBuildStatus& s) { return u64_to_python(s.segments_total); }
Outcome<PyRef> message_of(const db::IndexBuildStatus& s) {
  if (!s.message) return PyRef::none();
  return text_to_python(*s.message);
}
Outcome<PyRef> updated_of(const db::IndexBuildStatus& s) { return u64_to_python(s.updated_unix_secs); }

using Status = db::IndexBuildStatus;
// Only getters are given and no setters, so every attribute is read-only; the null entry ends the
// table.
PyGetSetDef g_status_getset[] = {
    {"state", getter<Status, state_of>, nullptr, nullptr, nullptr},
    {"phase", getter<Status, phase_of>, nullptr, nullptr, nullptr},
    {"segments_done", getter<Status, segments_done_of>, nullptr, nullptr, nullptr},
    {"segments_total", getter<Status, segments_total_of>, nullptr, nullptr, nullptr},
    {"message", getter<Status, message_of>, nullptr, nullptr, nullptr},
    {"updated_unix_secs", getter<Status, updated_of>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool make_status_type() {
  if (g_status_type != nullptr) return true;
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Status>)},
      {Py_tp_getset, g_status_getset},
      {0, nullptr},
  };
  // Passing false makes the class uncallable from Python; the size matches Object<Status>, as
  // make_object requires.
  g_status_type = make_heap_type("_quivra_sdk.IndexBuildStatusPy", sizeof(Object<Status>), slots, false);
  return g_status_type != nullptr;
}

}  // namespace

Outcome<PyRef> new_index_build_status(db::IndexBuildStatus status) {
  if (!make_status_type()) return Failure::raised();
  return make_object(g_status_type, std::move(status));
}

}  // namespace quivra::python
