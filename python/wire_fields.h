#pragma once

// The wire form's records (the dicts `dored --json` prints), each one's fields written once, in
// order, with how each value is shown: the native half builds the dicts from these tables, and
// hands their names to the package, whose types and stubs a test holds to them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/stages/available.h"
#include "platform/linux/stages/inventory.h"

namespace wire {

// How a value is shown.
struct Text {  // a str
    const std::string& value;
};
struct TextOrNone {  // None for an empty text
    const std::string& value;
};
struct Number {  // an int
    std::uint64_t value;
};
struct CountOrNone {  // None for 0 or less: a count nobody made
    std::int64_t value;
};
struct IndexOrNone {  // None below 0: the kernel names none
    std::int64_t value;
};
struct BytesOrNone {  // None where the source does not tell
    std::optional<std::uint64_t> value;
};
struct Flag {
    bool value;
};
struct FloatOrNone {  // a float, None where the source does not tell
    std::optional<double> value;
};
struct TextList {  // a list of str; with `empty_is_none`, an empty one's entry is None
    const std::vector<std::string>& value;
    bool empty_is_none;
};
template <typename Item, typename Fields>
struct Records {  // a list of dicts, each from `fields`
    const std::vector<Item>& value;
    Fields fields;
};
template <typename Item, typename Fields>
Records<Item, Fields> records(const std::vector<Item>& items, Fields fields) {
    return {items, fields};
}
template <typename Record, typename Fields>
struct Dict {  // a dict from `fields`
    const Record& value;
    Fields fields;
};

template <typename Visit>
void cpu_fields(const CpuInventory& cpu, Visit&& visit) {
    visit("model_names", TextList{cpu.model_names, true});
    visit("vendor", TextOrNone{cpu.vendor});
    visit("sockets", CountOrNone{cpu.sockets});
    visit("cores", CountOrNone{cpu.cores});
    visit("threads", CountOrNone{cpu.threads});
    visit("performance_cores", CountOrNone{cpu.performance_cores});
    visit("efficiency_cores", CountOrNone{cpu.efficiency_cores});
    visit("x86_64_level", CountOrNone{cpu.x86_64_level});
    visit("extensions", TextList{cpu.extensions, false});
}

template <typename Visit>
void gpu_fields(const GpuEntry& gpu, Visit&& visit) {
    const PciGpu& pci = gpu.pci;
    static const std::string kinds[] = {"vga", "3d", "display", "accelerator", "npu"};
    visit("slot", Text{pci.slot});
    visit("kind", Text{kinds[static_cast<int>(gpu.kind)]});
    visit("vendor_id", Number{pci.vendor_id});
    visit("device_id", Number{pci.device_id});
    visit("subsystem_vendor_id", Number{pci.subsystem_vendor_id});
    visit("subsystem_device_id", Number{pci.subsystem_device_id});
    visit("revision", Number{pci.revision});
    visit("class_code", Number{pci.class_code});
    visit("vendor_name", TextOrNone{gpu.vendor_name});
    visit("device_name", TextOrNone{gpu.device_name});
    visit("subsystem_name", TextOrNone{gpu.subsystem_name});
    visit("product_name", TextOrNone{gpu.product_name});
    visit("driver", TextOrNone{pci.driver});
    visit("driver_version", TextOrNone{gpu.driver_version});
    visit("cuda_driver_version", TextOrNone{gpu.cuda_driver_version});
    visit("compute_capability", TextOrNone{gpu.compute_capability});
    visit("gfx_target", TextOrNone{gpu.gfx_target});
    visit("numa_node", IndexOrNone{pci.numa_node});
    visit("drm_card", TextOrNone{pci.drm_card});
    visit("vram_bytes",
          BytesOrNone{gpu.vram_bytes != 0 ? std::optional<std::uint64_t>(gpu.vram_bytes)
                                          : std::nullopt});
    visit("is_discrete", Flag{pci.is_discrete});
    visit("seen_by_classification", Flag{gpu.seen});
    visit("chosen_by_classification", Flag{gpu.chosen});
}

template <typename Visit>
void gpu_memory_fields(const GpuMemoryUse& gpu, Visit&& visit) {
    visit("slot", Text{gpu.slot});
    visit("total_bytes", BytesOrNone{gpu.total_bytes});
    visit("used_bytes", BytesOrNone{gpu.used_bytes});
    visit("free_bytes", BytesOrNone{gpu.free_bytes});
}

struct GpuMemoryFields {
    template <typename Visit>
    void operator()(const GpuMemoryUse& gpu, Visit&& visit) const {
        gpu_memory_fields(gpu, visit);
    }
};
struct GpuFields {
    template <typename Visit>
    void operator()(const GpuEntry& gpu, Visit&& visit) const {
        gpu_fields(gpu, visit);
    }
};

template <typename Record, typename Fields>
struct DictOrNone {  // a dict from `fields`, None where there is no record
    const std::optional<Record>& value;
    Fields fields;
};
template <typename Record, typename Fields>
DictOrNone<Record, Fields> dict_or_none(const std::optional<Record>& value, Fields fields) {
    return {value, fields};
}

// Pressure stall information: the averages in percent of wall time, the total in microseconds.
template <typename Visit>
void pressure_figures_fields(const PressureFigures& figures, Visit&& visit) {
    visit("avg10", FloatOrNone{figures.avg10});
    visit("avg60", FloatOrNone{figures.avg60});
    visit("avg300", FloatOrNone{figures.avg300});
    visit("total", BytesOrNone{figures.total_us});
}
struct PressureFiguresFields {
    template <typename Visit>
    void operator()(const PressureFigures& figures, Visit&& visit) const {
        pressure_figures_fields(figures, visit);
    }
};
template <typename Visit>
void pressure_stall_fields(const PressureStall& stall, Visit&& visit) {
    visit("some", Dict<PressureFigures, PressureFiguresFields>{stall.some, {}});
    visit("full", Dict<PressureFigures, PressureFiguresFields>{stall.full, {}});
}
struct PressureStallFields {
    template <typename Visit>
    void operator()(const PressureStall& stall, Visit&& visit) const {
        pressure_stall_fields(stall, visit);
    }
};
template <typename Visit>
void pressure_scope_fields(const PressureScope& scope, Visit&& visit) {
    visit("cpu", dict_or_none(scope.cpu, PressureStallFields{}));
    visit("memory", dict_or_none(scope.memory, PressureStallFields{}));
    visit("io", dict_or_none(scope.io, PressureStallFields{}));
}
struct PressureScopeFields {
    template <typename Visit>
    void operator()(const PressureScope& scope, Visit&& visit) const {
        pressure_scope_fields(scope, visit);
    }
};
template <typename Visit>
void pressure_fields(const PressureNow& pressure, Visit&& visit) {
    visit("machine", dict_or_none(pressure.machine, PressureScopeFields{}));
    visit("cgroup", dict_or_none(pressure.cgroup, PressureScopeFields{}));
}
struct PressureFields {
    template <typename Visit>
    void operator()(const PressureNow& pressure, Visit&& visit) const {
        pressure_fields(pressure, visit);
    }
};

template <typename Visit>
void available_fields(const AvailableMemory& available, Visit&& visit) {
    visit("machine_bytes", BytesOrNone{available.machine_bytes});
    visit("process_bytes", BytesOrNone{available.process_bytes});
    visit("cgroup_headroom_bytes", BytesOrNone{available.cgroup_headroom_bytes});
    visit("gpus", records(available.gpus, GpuMemoryFields{}));
    visit("pressure", dict_or_none(available.pressure, PressureFields{}));
}

}  // namespace wire

namespace wire {

// A classification with its facts: the report, and the part of it this process may use.
struct UsableView {
    const HwFacts& facts;
    const char* dored;
    const std::string& reason;
    const std::vector<std::string>& limits;
    std::optional<double> cpu_quota;
};
struct ReportView {
    const HwFacts& facts;
    const char* dored;
    const std::string& reason;
    const UsableView* usable;  // null: not asked, and the key is left out
};

struct FactsDict {
    const HwFacts& value;
};

struct Word {  // a str from static storage
    const char* value;
};

template <typename Visit>
void usable_fields(const UsableView& usable, Visit&& visit) {
    visit("dored", Word{usable.dored});
    visit("reason", Text{usable.reason});
    visit("facts", FactsDict{usable.facts});
    visit("limits", TextList{usable.limits, false});
    // Beside the logical CPUs, which round it up: the quota as it is (1.5).
    visit("cpu_quota", FloatOrNone{usable.cpu_quota});
}
struct UsableFields {
    template <typename Visit>
    void operator()(const UsableView& usable, Visit&& visit) const {
        usable_fields(usable, visit);
    }
};

template <typename Visit>
void report_fields(const ReportView& report, Visit&& visit) {
    visit("dored", Word{report.dored});
    visit("reason", Text{report.reason});
    visit("facts", FactsDict{report.facts});
    if (report.usable != nullptr)
        visit("usable", Dict<UsableView, UsableFields>{*report.usable, {}});
}

struct CpuFields {
    template <typename Visit>
    void operator()(const CpuInventory& cpu, Visit&& visit) const {
        cpu_fields(cpu, visit);
    }
};

template <typename Visit>
void inventory_fields(const Inventory& inventory, Visit&& visit) {
    visit("cpu", Dict<CpuInventory, CpuFields>{inventory.cpu, {}});
    visit("gpus", records(inventory.gpus, GpuFields{}));
    visit("gpus_listed", Flag{inventory.gpus_listed});
}

}  // namespace wire
