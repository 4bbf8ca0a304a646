#include <pybind11/pybind11.h>

#include <utility>

#include "core/detect.h"
#include "module_init.h"

namespace py = pybind11;

namespace {

py::tuple detect_dored_tuple() {
    const DoredResult result = detect_dored();
    // Separate statements: the word is converted before the reason whatever order the
    // compiler gives to function arguments.
    py::str word(dored_name(result.dored));
    py::str reason(result.reason);
    return py::make_tuple(std::move(word), std::move(reason));
}

py::dict detect_hw_facts_dict() {
    // The probe runs before any Python object is made.
    const HwFacts f = detect_hw_facts();
    py::dict d;
    d["ram_bytes"] = py::int_(f.ram_bytes);
    d["physical_cores"] = py::int_(f.physical_cores);
    d["logical_threads"] = py::int_(f.logical_threads);
    d["gpu_kind"] = py::int_(static_cast<unsigned>(f.gpu_kind));
    d["vram_bytes"] = py::int_(f.vram_bytes);
    d["has_discrete_gpu"] = py::bool_(f.has_discrete_gpu);
    d["is_apple_silicon"] = py::bool_(f.is_apple_silicon);
    d["is_intel_arc"] = py::bool_(f.is_intel_arc);
    return d;
}

}  // namespace

// Every call holds the interpreter lock for the whole probe, and the module does not declare
// itself safe without the GIL.
PYBIND11_MODULE(_dored, m) {
    prepare_pybind11_state();
    m.doc() = "Dored hardware classification (native extension)";
    m.def("detect_dored_word", &detect_dored_word,
          "Return the hardware classification as a single string (e.g., 'User', 'Developer').");
    m.def("detect_dored", &detect_dored_tuple,
          "Return a tuple of (dored_name, reason_string) explaining the classification.");
    m.def("detect_hw_facts", &detect_hw_facts_dict,
          "Return a dictionary containing raw hardware facts detected on the system.");
    m.attr("__version__") = DORED_VERSION;
}
