#include "available_object.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace {

PyObject* bytes_or_none(const std::optional<std::uint64_t>& value) {
    if (value) return PyLong_FromUnsignedLongLong(*value);
    Py_INCREF(Py_None);
    return Py_None;
}

// A tuple of the given new references; steals them all, also on failure.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    Py_ssize_t i = 0;
    bool failed = tuple == nullptr;
    for (PyObject* item : items) {
        if (item == nullptr) failed = true;
        if (failed) {
            Py_XDECREF(item);
            continue;
        }
        PyTuple_SetItem(tuple, i++, item);  // steals
    }
    if (failed) {
        Py_XDECREF(tuple);
        return nullptr;
    }
    return tuple;
}

PyObject* gpu_object(const GpuMemoryUse& gpu) {
    return tuple_of({
        PyUnicode_DecodeUTF8(gpu.slot.data(), static_cast<Py_ssize_t>(gpu.slot.size()), "replace"),
        bytes_or_none(gpu.total_bytes),
        bytes_or_none(gpu.used_bytes),
        bytes_or_none(gpu.free_bytes),
    });
}

}  // namespace

PyObject* available_object(const AvailableMemory& available) {
    PyObject* gpus = PyTuple_New(static_cast<Py_ssize_t>(available.gpus.size()));
    if (gpus == nullptr) return nullptr;
    for (std::size_t i = 0; i < available.gpus.size(); ++i) {
        PyObject* gpu = gpu_object(available.gpus[i]);
        if (gpu == nullptr) {
            Py_DECREF(gpus);
            return nullptr;
        }
        PyTuple_SetItem(gpus, static_cast<Py_ssize_t>(i), gpu);  // steals
    }
    return tuple_of({bytes_or_none(available.machine_bytes), bytes_or_none(available.process_bytes),
                     bytes_or_none(available.cgroup_headroom_bytes), gpus});
}
