// nebuapi._core: the library's readers, writers and archive calls for Python.
#include "bindings.h"
#include "errors.h"
#include "points.h"

PYBIND11_MODULE(_core, module) {
    module.doc() = "The compiled part of nebuapi: readers, writers and archive calls of the NEBUAPI library.";
    nebupy::BindErrors(module);
    nebupy::BindPoints(module);
    nebupy::BindReader(module);
    nebupy::BindWriters(module);
    nebupy::BindArchiveCalls(module);
}
