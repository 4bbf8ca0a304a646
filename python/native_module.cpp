#include <pybind11/pybind11.h>

#include <cstdint>

#include "core/classify.h"
#include "platform/linux/probe.h"

namespace py = pybind11;

namespace {

// Same keys, order and Python types as _dored.detect_hw_facts().
py::dict facts_dict(const HwFacts& f) {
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

// The probe touches no Python object, so other threads run while it reads files and waits on
// the vendor library.
HwFacts probe_released() {
    py::gil_scoped_release released;
    return fill_hw_facts_platform();
}

// The JSON shape of a report: {"dored": word, "reason": text, "facts": {...}}.
py::dict report_dict(const DoredResult& result, const HwFacts& facts) {
    py::dict d;
    d["dored"] = py::str(dored_name(result.dored));
    d["reason"] = py::str(result.reason);
    d["facts"] = facts_dict(facts);
    return d;
}

py::dict detect_released() {
    DoredResult result;
    HwFacts facts;
    {
        py::gil_scoped_release released;
        facts = fill_hw_facts_platform();
        result = classify_dored(facts);
    }
    return report_dict(result, facts);
}

py::tuple classify_values(std::uint64_t ram_bytes, std::int32_t physical_cores,
                          std::int32_t logical_threads, std::uint8_t gpu_kind,
                          std::uint64_t vram_bytes, bool has_discrete_gpu, bool is_apple_silicon,
                          bool is_intel_arc) {
    HwFacts facts;
    facts.ram_bytes = ram_bytes;
    facts.physical_cores = physical_cores;
    facts.logical_threads = logical_threads;
    facts.gpu_kind = static_cast<GpuKind>(gpu_kind);
    facts.vram_bytes = vram_bytes;
    facts.has_discrete_gpu = has_discrete_gpu;
    facts.is_apple_silicon = is_apple_silicon;
    facts.is_intel_arc = is_intel_arc;
    const DoredResult result = classify_dored(facts);
    py::int_ caste(static_cast<unsigned>(result.dored));
    py::str reason(result.reason);
    return py::make_tuple(std::move(caste), std::move(reason));
}

}  // namespace

// The dored package's private native half: the same core as _dored, with the interpreter lock
// released around every probe. Inputs are checked by the package before they get here.
PYBIND11_MODULE(_native, m, py::mod_gil_not_used()) {
    m.doc() = "Private native half of the dored package";
    m.attr("__version__") = DORED_VERSION;
    m.def(
        "probe", [] { return facts_dict(probe_released()); },
        "Probe this machine once, without holding the interpreter lock; the facts as a dict.");
    m.def("detect", &detect_released,
          "Probe once and classify, without holding the interpreter lock; the report as a dict "
          "shaped like the command's JSON.");
    m.def("classify", &classify_values, py::arg("ram_bytes"), py::arg("physical_cores"),
          py::arg("logical_threads"), py::arg("gpu_kind"), py::arg("vram_bytes"),
          py::arg("has_discrete_gpu"), py::arg("is_apple_silicon"), py::arg("is_intel_arc"),
          "Classify the given facts; (caste number, reason).");
}
