// Test-only extension module: runs one machine folder under tests/machines through the same
// probes and classification as the dored package's native half, with the folder's non-file
// seams, and answers in that module's tuple shape. Built with the tests, never installed.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <string>
#include <vector>

#include "machine_folder.h"

namespace {

PyObject* facts_tuple(const HwFacts& f) {
    // N hands over the new references from PyBool_FromLong, so nothing is released here. The casts
    // give each variadic argument the width its format letter reads.
    return Py_BuildValue("(KiiIKNNN)", static_cast<unsigned long long>(f.ram_bytes),
                         f.physical_cores, f.logical_threads, static_cast<unsigned>(f.gpu_kind),
                         static_cast<unsigned long long>(f.vram_bytes),
                         PyBool_FromLong(f.has_discrete_gpu), PyBool_FromLong(f.is_apple_silicon),
                         PyBool_FromLong(f.is_intel_arc));
}

PyObject* answer_tuple(const machine_folder::Answer& a) {
    PyObject* limits = PyList_New(0);
    if (limits == nullptr) return nullptr;
    for (const std::string& name : usable_limit_names(a.usable)) {
        PyObject* text = PyUnicode_FromString(name.c_str());
        if (text == nullptr || PyList_Append(limits, text) != 0) {
            // The text is null if its creation failed but not if the append failed, hence the X
            // form.
            Py_XDECREF(text);
            Py_DECREF(limits);
            return nullptr;
        }
        // PyList_Append took its own reference, so this one must be dropped or the string leaks.
        Py_DECREF(text);
    }
    // The inner tuple repeats number, reason and facts for the usable part, then adds the limit
    // names. N passes on ownership of both facts tuples and the list.
    return Py_BuildValue("(Is N(IsNN))", static_cast<unsigned>(a.result.dored),
                         a.result.reason.c_str(), facts_tuple(a.facts),
                         static_cast<unsigned>(a.usable_result.dored),
                         a.usable_result.reason.c_str(), facts_tuple(a.usable.facts), limits);
}

PyObject* detect(PyObject*, PyObject* folder) {
    // The buffer belongs to the str object and lives as long as it does. A null return leaves a
    // Python exception set, so it is simply passed on.
    const char* path = PyUnicode_AsUTF8(folder);
    if (path == nullptr) return nullptr;
    try {
        return answer_tuple(
            machine_folder::run(machine_folder::folder_root(path, DORED_FAKE_NVML_DIR)));
    } catch (const std::exception& e) {
        // A C++ exception must not unwind through the interpreter's C frames, so it becomes a
        // RuntimeError.
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

PyMethodDef methods[] = {
    {"detect", detect, METH_O,
     "detect(folder) -> (caste, reason, facts, usable): the machine in `folder`, as "
     "dored._native.detect() answers for this one."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "_machine_host",
    "Runs a test machine folder through the probes.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The import system looks up PyInit_ plus the module name, so this must change together with
// "_machine_host".
PyMODINIT_FUNC PyInit__machine_host() {
    return PyModule_Create(&module);
}
