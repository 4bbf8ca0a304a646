#pragma once

#include <pybind11/pybind11.h>

// Builds pybind11's shared and module-local state while the module initialises. Otherwise the
// first native exception a call translates builds it on the spot, and when that allocation
// fails pybind11 ends the process instead of raising MemoryError. Call it from every module
// definition: the module-local part belongs to the shared object that includes this header.
inline void prepare_pybind11_state() {
    pybind11::detail::get_internals();
    pybind11::detail::get_local_internals();
}
