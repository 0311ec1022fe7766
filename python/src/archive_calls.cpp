// nebuapi._core.move and copy: whole archives with their level files.
#include "bindings.h"

#include <nebuapi/archive_operations.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace nebupy {
namespace {

using ArchiveCall = bool (*)(int, const std::wstring&, const std::wstring&);

bool Run(ArchiveCall call, int key, const std::wstring& source, const std::wstring& destination) {
    py::gil_scoped_release release;
    return call(key, source, destination);
}

}  // namespace

void BindArchiveCalls(py::module_& module) {
    module.def("move", [](int key, const std::wstring& source, const std::wstring& destination) {
        return Run(&nebuapi::MoveArchive, key, source, destination);
    }, py::arg("key"), py::arg("source"), py::arg("destination"),
       "Moves the archive with its level files; readers holding it under `key` follow it. False when nothing "
       "was moved.");
    module.def("copy", [](int key, const std::wstring& source, const std::wstring& destination) {
        return Run(&nebuapi::CopyArchive, key, source, destination);
    }, py::arg("key"), py::arg("source"), py::arg("destination"),
       "Copies the archive with its level files, replacing the destination. False when nothing was copied.");
    module.def("merge_archives", [](const std::vector<std::wstring>& parts, const std::wstring& destination) {
        std::wstring whyNot;
        bool merged = false;
        {
            py::gil_scoped_release release;
            merged = nebuapi::MergeArchives(parts, destination, &whyNot);
        }
        return std::make_pair(merged, whyNot);
    }, py::arg("parts"), py::arg("destination"),
       "Merges the parts into one archive at `destination`, in their order: (True, \"\") or (False, why not).");
}

}  // namespace nebupy
