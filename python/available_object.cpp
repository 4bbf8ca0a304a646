/*
 * Turns the free-memory figures into nested tuples: one per GPU, gathered in a tuple that becomes
 * the last item of the result.
 */
#include "available_object.h"

#include <string>

#include "py_values.h"

namespace {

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
            // Releasing the tuple also releases the GPUs already stored in it; slots not yet
            // filled are null, which its deallocation accepts.
            Py_DECREF(gpus);
            return nullptr;
        }
        PyTuple_SetItem(gpus, static_cast<Py_ssize_t>(i), gpu);  // steals
    }
    // gpus is handed over to tuple_of and not released here afterwards.
    return tuple_of({bytes_or_none(available.machine_bytes), bytes_or_none(available.process_bytes),
                     bytes_or_none(available.cgroup_headroom_bytes), gpus});
}
