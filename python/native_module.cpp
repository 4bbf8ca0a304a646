#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/classify.h"
#include "inventory_object.h"
#include "module_init.h"
#include "platform/linux/inventory.h"
#include "platform/linux/probe.h"
#include "platform/linux/usable.h"

namespace py = pybind11;

namespace {

// The facts in their record's field order, as plain int and bool values: tuples cost the
// least to build, and the package gives them names.
py::tuple facts_tuple(const HwFacts& f) {
    return py::make_tuple(f.ram_bytes, f.physical_cores, f.logical_threads,
                          static_cast<unsigned>(f.gpu_kind), f.vram_bytes, f.has_discrete_gpu,
                          f.is_apple_silicon, f.is_intel_arc);
}

// The probe touches no Python object, so other threads run while it reads files and waits on
// the vendor library.
HwFacts probe_released() {
    py::gil_scoped_release released;
    return fill_hw_facts_platform();
}

// One probe's classification, and what this process may use of it when asked.
struct Detected {
    HwFacts facts;
    DoredResult result;
    bool with_usable = false;
    UsableFacts usable;
    DoredResult usable_result;
    std::vector<std::string> limits;
};

// Touches no Python object: runs without the interpreter lock.
Detected classify_machine(const HwFacts& facts, bool with_usable) {
    Detected d;
    d.facts = facts;
    d.result = classify_dored(facts);
    d.with_usable = with_usable;
    if (with_usable) {
        d.usable = fill_usable_facts_platform(facts);
        d.usable_result = classify_dored(d.usable.facts);
        d.limits = usable_limit_names(d.usable);
    }
    return d;
}

// (caste number, reason, facts, usable), usable being (caste number, reason, facts, limit
// names), or None when not asked.
py::tuple report_tuple(const Detected& d) {
    if (!d.with_usable) {
        return py::make_tuple(static_cast<unsigned>(d.result.dored), py::str(d.result.reason),
                              facts_tuple(d.facts), py::none());
    }
    py::list names;
    for (const std::string& name : d.limits)
        names.append(py::str(name));
    py::tuple usable_part = py::make_tuple(static_cast<unsigned>(d.usable_result.dored),
                                           py::str(d.usable_result.reason),
                                           facts_tuple(d.usable.facts), std::move(names));
    return py::make_tuple(static_cast<unsigned>(d.result.dored), py::str(d.result.reason),
                          facts_tuple(d.facts), std::move(usable_part));
}

// The machine and what this process may use of it, from one probe.
// Without `with_usable`, usable is None and only the machine is probed.
py::tuple detect_released(bool with_usable) {
    Detected d;
    {
        py::gil_scoped_release released;
        d = classify_machine(fill_hw_facts_platform(), with_usable);
    }
    return report_tuple(d);
}

py::object inventory_value(const Inventory& inventory) {
    PyObject* object = inventory_object(inventory);
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

// detect()'s answer and the inventory from one probe, with one NVIDIA library session for
// both: (report, inventory).
py::tuple detect_with_inventory_released(bool with_usable) {
    Detected d;
    Inventory inventory;
    {
        py::gil_scoped_release released;
        MachineAndInventory both =
            probe_with_inventory(linux_probe_sources(), linux_inventory_sources());
        d = classify_machine(both.facts, with_usable);
        inventory = std::move(both.inventory);
    }
    return py::make_tuple(report_tuple(d), inventory_value(inventory));
}

// The machine's inventory, or a machine folder's when `root` names one (the databases and the
// library may then be named too; None keeps the machine's own).
py::object inventory_released(const std::string& root, const std::optional<std::string>& pci_ids,
                              const std::optional<std::string>& amdgpu_ids,
                              const std::optional<std::string>& nvml_library) {
    InventorySources sources = linux_inventory_sources();
    sources.root = root;
    if (pci_ids) sources.pci_ids_paths = {*pci_ids};
    if (amdgpu_ids) sources.amdgpu_ids_path = *amdgpu_ids;
    if (nvml_library) sources.nvml_library = *nvml_library;
    Inventory inventory;
    {
        py::gil_scoped_release released;
        inventory = read_inventory(sources);
    }
    return inventory_value(inventory);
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
    prepare_pybind11_state();
    m.doc() = "Private native half of the dored package";
    m.attr("__version__") = DORED_VERSION;
    m.def(
        "probe", [] { return facts_tuple(probe_released()); },
        "Probe this machine once, without holding the interpreter lock; the facts as a tuple.");
    m.def("detect", &detect_released, py::arg("usable") = true,
          "Probe once and classify, without holding the interpreter lock; "
          "(caste, reason, facts, usable).");
    m.def("detect_with_inventory", &detect_with_inventory_released, py::arg("usable") = true,
          "detect() and inventory() from one probe, without holding the interpreter lock; "
          "(report, inventory).");
    m.def("inventory", &inventory_released, py::arg("root") = "", py::arg("pci_ids") = py::none(),
          py::arg("amdgpu_ids") = py::none(), py::arg("nvml_library") = py::none(),
          "Every GPU and the CPU, without holding the interpreter lock; (cpu, gpus).");
    m.def("classify", &classify_values, py::arg("ram_bytes"), py::arg("physical_cores"),
          py::arg("logical_threads"), py::arg("gpu_kind"), py::arg("vram_bytes"),
          py::arg("has_discrete_gpu"), py::arg("is_apple_silicon"), py::arg("is_intel_arc"),
          "Classify the given facts; (caste number, reason).");
}
