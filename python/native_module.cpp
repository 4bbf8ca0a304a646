#include <pybind11/pybind11.h>

namespace py = pybind11;

// The dored package's private native half: the same core as _dored, with the interpreter lock
// released around every probe.
PYBIND11_MODULE(_native, m, py::mod_gil_not_used()) {
    m.doc() = "Private native half of the dored package";
}
