// The parts of the extension nebuapi._core, each bound by its own file.
#pragma once

#include <pybind11/pybind11.h>

namespace nebupy {

void BindReader(pybind11::module_& module);
void BindWriters(pybind11::module_& module);
void BindArchiveCalls(pybind11::module_& module);

}  // namespace nebupy
