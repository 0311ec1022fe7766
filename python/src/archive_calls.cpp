// nebuapi._core.move and copy: whole archives with their level files.
#include "bindings.h"

#include <nebuapi/archive_operations.h>
#include <pybind11/stl.h>

#include <string>

namespace py = pybind11;

namespace nebupy {
namespace {

using ArchiveCall = bool (*)(int, const std::wstring&, const std::wstring&);

void Run(ArchiveCall call, const char* verb, int key, const std::wstring& source, const std::wstring& destination) {
    bool done = false;
    {
        py::gil_scoped_release release;
        done = call(key, source, destination);
    }
    if (!done) {
        py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            std::string("the archive could not be ") + verb, source, py::none(), destination);
        PyErr_SetObject(PyExc_OSError, error.ptr());
        throw py::error_already_set();
    }
}

}  // namespace

void BindArchiveCalls(py::module_& module) {
    module.def("move", [](int key, const std::wstring& source, const std::wstring& destination) {
        Run(&nebuapi::MoveArchive, "moved", key, source, destination);
    }, py::arg("key"), py::arg("source"), py::arg("destination"),
       "Moves the archive with its level files; readers holding it under `key` follow it. OSError when "
       "nothing was moved.");
    module.def("copy", [](int key, const std::wstring& source, const std::wstring& destination) {
        Run(&nebuapi::CopyArchive, "copied", key, source, destination);
    }, py::arg("key"), py::arg("source"), py::arg("destination"),
       "Copies the archive with its level files, replacing the destination. OSError when nothing was copied.");
}

}  // namespace nebupy
