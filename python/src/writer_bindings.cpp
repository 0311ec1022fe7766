// nebuapi._core's writers.
#include "bindings.h"

namespace py = pybind11;

namespace nebupy {

void BindWriters(py::module_&) {}

}  // namespace nebupy
