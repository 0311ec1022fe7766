// The package's exceptions and the translation of the library's to them.
#pragma once

#include <pybind11/pybind11.h>


namespace nebupy {

// Creates nebuapi.OpenError (an OSError) and nebuapi.WriteError in the module
// and translates the library's exceptions wherever a binding lets one out:
// OpenFileError becomes OpenError (or RuntimeError when the library was asked
// from inside one of its callbacks), a header version error an OpenError with
// the reason "UnsupportedVersion", other library exceptions RuntimeError.
void BindErrors(pybind11::module_& module);

}  // namespace nebupy
