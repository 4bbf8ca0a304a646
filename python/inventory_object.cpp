/*
 * Converts an inventory into nested Python values by position, so the order of the items is the
 * contract with whoever unpacks them. Small helpers decide which native values count as unknown
 * and become None. Containers under construction sit in a Ref until release() hands them to the
 * finished tuple, which lets the early returns leave without cleanup code.
 */
#include "inventory_object.h"

#include <string>

#include "py_values.h"

namespace {

// With "replace", bytes that are not valid UTF-8 become U+FFFD instead of raising, so an odd name
// from the hardware cannot fail the whole inventory.
PyObject* text(const std::string& value) {
    return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
}

// None for an empty text.
PyObject* text_or_none(const std::string& value) {
    return value.empty() ? py_none() : text(value);
}

// Zero and negative counts mean unknown: 8 gives 8, while 0 gives None.
PyObject* count_or_none(long long value) {
    return value > 0 ? PyLong_FromLongLong(value) : py_none();
}

PyObject* flag(bool value) {
    return PyBool_FromLong(value ? 1 : 0);
}

PyObject* cpu_object(const CpuInventory& cpu) {
    Ref names(PyTuple_New(static_cast<Py_ssize_t>(cpu.model_names.size())));
    if (names.p == nullptr) return nullptr;
    for (std::size_t i = 0; i < cpu.model_names.size(); ++i) {
        // A model without a name keeps its position as None, so the tuple is as long as
        // model_names.
        PyObject* name = text_or_none(cpu.model_names[i]);
        if (name == nullptr) return nullptr;
        // Steals the reference to name, so name must not be released afterwards.
        PyTuple_SetItem(names.p, static_cast<Py_ssize_t>(i), name);
    }
    // A list, as the wire form keeps it: the package takes it without a copy.
    Ref extensions(PyList_New(static_cast<Py_ssize_t>(cpu.extensions.size())));
    if (extensions.p == nullptr) return nullptr;
    for (std::size_t i = 0; i < cpu.extensions.size(); ++i) {
        // Uses text and not text_or_none, so the list holds strings and no None.
        PyObject* word = text(cpu.extensions[i]);
        if (word == nullptr) return nullptr;
        PyList_SetItem(extensions.p, static_cast<Py_ssize_t>(i), word);
    }
    return tuple_of({names.release(), text_or_none(cpu.vendor), count_or_none(cpu.sockets),
                     count_or_none(cpu.cores), count_or_none(cpu.threads),
                     count_or_none(cpu.performance_cores), count_or_none(cpu.efficiency_cores),
                     count_or_none(cpu.x86_64_level), extensions.release()});
}

// The ids, the revision and the class stay numbers even when 0. Video memory of 0 becomes None,
// while NUMA node 0 is a real node, so only a negative node does.
PyObject* gpu_object(const GpuEntry& gpu) {
    const PciGpu& pci = gpu.pci;
    return tuple_of({
        text(pci.slot),
        PyUnicode_FromString(gpu_entry_kind_name(gpu.kind)),
        PyLong_FromUnsignedLongLong(pci.vendor_id),
        PyLong_FromUnsignedLongLong(pci.device_id),
        PyLong_FromUnsignedLongLong(pci.subsystem_vendor_id),
        PyLong_FromUnsignedLongLong(pci.subsystem_device_id),
        PyLong_FromUnsignedLongLong(pci.revision),
        PyLong_FromUnsignedLongLong(pci.class_code),
        text_or_none(gpu.vendor_name),
        text_or_none(gpu.device_name),
        text_or_none(gpu.subsystem_name),
        text_or_none(gpu.product_name),
        text_or_none(pci.driver),
        text_or_none(gpu.driver_version),
        text_or_none(gpu.cuda_driver_version),
        text_or_none(gpu.compute_capability),
        text_or_none(gpu.gfx_target),
        pci.numa_node >= 0 ? PyLong_FromLongLong(pci.numa_node) : py_none(),
        text_or_none(pci.drm_card),
        gpu.vram_bytes != 0 ? PyLong_FromUnsignedLongLong(gpu.vram_bytes) : py_none(),
        flag(pci.is_discrete),
        flag(gpu.seen),
        flag(gpu.chosen),
    });
}

}  // namespace

PyObject* inventory_object(const Inventory& inventory) {
    Ref gpus(PyTuple_New(static_cast<Py_ssize_t>(inventory.gpus.size())));
    if (gpus.p == nullptr) return nullptr;
    for (std::size_t i = 0; i < inventory.gpus.size(); ++i) {
        PyObject* gpu = gpu_object(inventory.gpus[i]);
        // Leaves with the Python exception already set by the failed conversion.
        if (gpu == nullptr) return nullptr;
        PyTuple_SetItem(gpus.p, static_cast<Py_ssize_t>(i), gpu);
    }
    // A braced list is evaluated left to right, so cpu_object runs while gpus is still held by its
    // Ref.
    return tuple_of({cpu_object(inventory.cpu), gpus.release(), flag(inventory.gpus_listed)});
}
