// The dored package's private native half: the same core as _dored, written against CPython's
// limited API so that one build loads on every CPython from 3.10 on. Built without
// Py_LIMITED_API (which a free-threaded interpreter lacks), the same source is a regular
// extension module that declares it needs no GIL. Inputs are checked by the package before
// they get here.
#include <Python.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "available_object.h"
#include "core/classify.h"
#include "core/detect.h"
#include "inventory_object.h"
#include "platform/linux/stages/probe.h"
#include "py_values.h"

namespace {

PyObject* text(const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* caste_number(Dored dored) {
    return PyLong_FromLong(static_cast<long>(dored));
}

// The facts in their record's field order, as plain int and bool values: tuples cost the
// least to build, and the package gives them names.
PyObject* facts_tuple(const HwFacts& f) {
    return tuple_of({PyLong_FromUnsignedLongLong(f.ram_bytes), PyLong_FromLong(f.physical_cores),
                     PyLong_FromLong(f.logical_threads),
                     PyLong_FromLong(static_cast<long>(f.gpu_kind)),
                     PyLong_FromUnsignedLongLong(f.vram_bytes), PyBool_FromLong(f.has_discrete_gpu),
                     PyBool_FromLong(f.is_apple_silicon), PyBool_FromLong(f.is_intel_arc)});
}

// The Python exception pybind11's standard translation gives for a native one, as _dored
// raises it: the package and the module fail alike.
void raise_native(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
    }
}

// Runs `work` with the interpreter lock released: the probe touches no Python object, so
// other threads run while it reads files and waits on the vendor library. A native exception
// is caught before the lock is taken back and raised once it is; false then.
template <typename Work>
bool released(Work&& work) {
    std::exception_ptr error;
    Py_BEGIN_ALLOW_THREADS
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
    Py_END_ALLOW_THREADS
    if (error) {
        raise_native(error);
        return false;
    }
    return true;
}

// Binds positional and keyword arguments to `names`, in order; the first `required` of them
// must be given. Unset optional slots stay null.
bool bind_arguments(const char* function, const char* const* names, Py_ssize_t count,
                    Py_ssize_t required, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", function,
                     count, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i)
        out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        Py_ssize_t i = 0;
        while (i < count && PyUnicode_CompareWithASCIIString(key, names[i]) != 0)
            ++i;
        if (i == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                         key);
            return false;
        }
        if (out[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                         names[i]);
            return false;
        }
        out[i] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function,
                         names[i]);
            return false;
        }
    }
    return true;
}

bool as_u64(PyObject* value, std::uint64_t& out) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(value);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return false;
    out = v;
    return true;
}

bool as_int(PyObject* value, long low, long high, long& out) {
    const long v = PyLong_AsLong(value);
    if (v == -1 && PyErr_Occurred() != nullptr) return false;
    if (v < low || v > high) {
        PyErr_Format(PyExc_OverflowError, "%ld is out of range for this fact", v);
        return false;
    }
    out = v;
    return true;
}

bool as_bool(PyObject* value, bool& out) {
    const int v = PyObject_IsTrue(value);
    if (v < 0) return false;
    out = v != 0;
    return true;
}

// _dored's three functions and answers, for interpreters where _dored does not load (the
// package re-exports these there); unlike _dored's, they let other threads run meanwhile.
PyObject* module_detect_dored_word(PyObject*, PyObject*) {
    DoredResult result;
    if (!released([&] { result = detect_dored(); })) return nullptr;
    return PyUnicode_FromString(dored_name(result.dored));
}

PyObject* module_detect_dored(PyObject*, PyObject*) {
    DoredResult result;
    if (!released([&] { result = detect_dored(); })) return nullptr;
    return tuple_of({PyUnicode_FromString(dored_name(result.dored)), text(result.reason)});
}

PyObject* module_detect_hw_facts(PyObject*, PyObject*) {
    HwFacts f;
    if (!released([&] { f = detect_hw_facts(); })) return nullptr;
    const std::pair<const char*, PyObject*> entries[] = {
        {"ram_bytes", PyLong_FromUnsignedLongLong(f.ram_bytes)},
        {"physical_cores", PyLong_FromLong(f.physical_cores)},
        {"logical_threads", PyLong_FromLong(f.logical_threads)},
        {"gpu_kind", PyLong_FromLong(static_cast<long>(f.gpu_kind))},
        {"vram_bytes", PyLong_FromUnsignedLongLong(f.vram_bytes)},
        {"has_discrete_gpu", PyBool_FromLong(f.has_discrete_gpu)},
        {"is_apple_silicon", PyBool_FromLong(f.is_apple_silicon)},
        {"is_intel_arc", PyBool_FromLong(f.is_intel_arc)},
    };
    Ref dict(PyDict_New());
    bool ok = dict.p != nullptr;
    for (const auto& [key, value] : entries) {
        ok = ok && value != nullptr && PyDict_SetItemString(dict.p, key, value) == 0;
        Py_XDECREF(value);
    }
    return ok ? dict.release() : nullptr;
}

PyObject* probe(PyObject*, PyObject*) {
    HwFacts facts;
    if (!released([&] { facts = fill_hw_facts_platform(); })) return nullptr;
    return facts_tuple(facts);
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
Detected classify_probe(const Probe& probe) {
    Detected d;
    d.facts = probe.facts;
    d.result = classify_dored(d.facts);
    d.with_usable = probe.usable.has_value();
    if (d.with_usable) {
        d.usable = *probe.usable;
        d.usable_result = classify_dored(d.usable.facts);
        d.limits = usable_limit_names(d.usable);
    }
    return d;
}

// (caste number, reason, facts, usable), usable being (caste number, reason, facts, limit
// names), or None when not asked.
PyObject* report_object(const Detected& d) {
    Ref usable_part;
    if (d.with_usable) {
        Ref names_list(PyList_New(static_cast<Py_ssize_t>(d.limits.size())));
        if (names_list.p == nullptr) return nullptr;
        for (std::size_t i = 0; i < d.limits.size(); ++i) {
            PyObject* name = text(d.limits[i]);
            if (name == nullptr) return nullptr;
            PyList_SetItem(names_list.p, static_cast<Py_ssize_t>(i), name);  // steals
        }
        usable_part.p = tuple_of({caste_number(d.usable_result.dored), text(d.usable_result.reason),
                                  facts_tuple(d.usable.facts), names_list.release()});
    } else {
        usable_part.p = Py_NewRef(Py_None);
    }
    if (usable_part.p == nullptr) return nullptr;
    return tuple_of({caste_number(d.result.dored), text(d.result.reason), facts_tuple(d.facts),
                     usable_part.release()});
}

// The one optional argument of detect().
bool usable_argument(const char* function, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, bool& with_usable) {
    static const char* const names[] = {"usable"};
    PyObject* given[1];
    if (!bind_arguments(function, names, 1, 0, args, nargs, kwnames, given)) return false;
    with_usable = true;
    return given[0] == nullptr || as_bool(given[0], with_usable);
}

// The machine and what this process may use of it, from one probe. Without `usable`, usable
// is None and only the machine is probed.
PyObject* detect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    bool with_usable = true;
    if (!usable_argument("detect", args, nargs, kwnames, with_usable)) return nullptr;
    Detected d;
    const bool ok = released([&] {
        d = classify_probe(probe_machine(linux_machine_root(), ProbeAsk{with_usable, false}));
    });
    if (!ok) return nullptr;
    return report_object(d);
}

// detect()'s answer and the inventory from one probe, with one NVIDIA library session for
// both: (report, inventory); with `available`, the memory free now from the same probe too:
// (report, inventory, available).
PyObject* detect_with_inventory(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    static const char* const names[] = {"usable", "available"};
    PyObject* given[2];
    if (!bind_arguments("detect_with_inventory", names, 2, 0, args, nargs, kwnames, given))
        return nullptr;
    bool with_usable = true;
    bool with_available = false;
    if ((given[0] != nullptr && !as_bool(given[0], with_usable)) ||
        (given[1] != nullptr && !as_bool(given[1], with_available)))
        return nullptr;
    Detected d;
    Inventory inventory;
    AvailableMemory available;
    const bool ok = released([&] {
        Probe probe =
            probe_machine(linux_machine_root(), ProbeAsk{with_usable, true, with_available});
        d = classify_probe(probe);
        inventory = std::move(*probe.inventory);
        if (with_available) available = std::move(*probe.available);
    });
    if (!ok) return nullptr;
    if (with_available) {
        return tuple_of(
            {report_object(d), inventory_object(inventory), available_object(available)});
    }
    return tuple_of({report_object(d), inventory_object(inventory)});
}

// A text argument, or None for "keep the machine's own". The view is the object's own UTF-8,
// which lives as long as the argument: nothing is allocated here, where a failure could not be
// raised as MemoryError.
bool optional_text(PyObject* value, std::optional<std::string_view>& out) {
    if (value == nullptr || value == Py_None) return true;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) return false;
    out.emplace(data, static_cast<std::size_t>(size));
    return true;
}

// The machine's inventory, or a machine folder's when `root` names one (the databases and the
// library may then be named too; None keeps the machine's own).
PyObject* inventory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"root", "pci_ids", "amdgpu_ids", "nvml_library"};
    PyObject* given[4];
    if (!bind_arguments("inventory", names, 4, 0, args, nargs, kwnames, given)) return nullptr;
    std::optional<std::string_view> root;
    std::optional<std::string_view> pci_ids;
    std::optional<std::string_view> amdgpu_ids;
    std::optional<std::string_view> nvml_library;
    if (!optional_text(given[0], root) || !optional_text(given[1], pci_ids) ||
        !optional_text(given[2], amdgpu_ids) || !optional_text(given[3], nvml_library))
        return nullptr;
    Inventory found;
    // The root is built in here too: every allocation of the call may fail and be raised.
    const bool ok = released([&] {
        MachineRoot machine = linux_machine_root();
        if (root) machine.dir = *root;
        if (pci_ids) machine.pci_ids_paths = {std::string(*pci_ids)};
        if (amdgpu_ids) machine.amdgpu_ids_path = *amdgpu_ids;
        if (nvml_library) machine.nvml_library = *nvml_library;
        found = std::move(*probe_machine(machine, ProbeAsk{false, true}).inventory);
    });
    if (!ok) return nullptr;
    return inventory_object(found);
}

// The memory free now of the machine, or of a machine folder's when `root` names one (with
// another NVIDIA library, perhaps).
PyObject* available_memory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"root", "nvml_library"};
    PyObject* given[2];
    if (!bind_arguments("available_memory", names, 2, 0, args, nargs, kwnames, given))
        return nullptr;
    std::optional<std::string_view> root;
    std::optional<std::string_view> nvml_library;
    if (!optional_text(given[0], root) || !optional_text(given[1], nvml_library)) return nullptr;
    AvailableMemory found;
    const bool ok = released([&] {
        MachineRoot machine = linux_machine_root();
        if (root) machine.dir = *root;
        if (nvml_library) machine.nvml_library = *nvml_library;
        ProbeAsk ask;
        ask.available = true;
        found = std::move(*probe_machine(machine, ask).available);
    });
    if (!ok) return nullptr;
    return available_object(found);
}

PyObject* classify(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"ram_bytes",        "physical_cores", "logical_threads",
                                        "gpu_kind",         "vram_bytes",     "has_discrete_gpu",
                                        "is_apple_silicon", "is_intel_arc"};
    PyObject* given[8];
    if (!bind_arguments("classify", names, 8, 8, args, nargs, kwnames, given)) return nullptr;
    HwFacts facts;
    long cores = 0;
    long threads = 0;
    long kind = 0;
    if (!as_u64(given[0], facts.ram_bytes) || !as_int(given[1], INT32_MIN, INT32_MAX, cores) ||
        !as_int(given[2], INT32_MIN, INT32_MAX, threads) || !as_int(given[3], 0, 255, kind) ||
        !as_u64(given[4], facts.vram_bytes) || !as_bool(given[5], facts.has_discrete_gpu) ||
        !as_bool(given[6], facts.is_apple_silicon) || !as_bool(given[7], facts.is_intel_arc))
        return nullptr;
    facts.physical_cores = static_cast<std::int32_t>(cores);
    facts.logical_threads = static_cast<std::int32_t>(threads);
    facts.gpu_kind = static_cast<GpuKind>(kind);
    DoredResult result;
    try {
        result = classify_dored(facts);
    } catch (...) {
        raise_native(std::current_exception());
        return nullptr;
    }
    return tuple_of({caste_number(result.dored), text(result.reason)});
}

int exec_module(PyObject* module) {
    return PyModule_AddStringConstant(module, "__version__", DORED_VERSION);
}

PyMethodDef methods[] = {
    {"detect_dored_word", module_detect_dored_word, METH_NOARGS,
     "detect_dored_word()\n--\n\n"
     "Return the hardware classification as a single string (e.g., 'User', 'Developer')."},
    {"detect_dored", module_detect_dored, METH_NOARGS,
     "detect_dored()\n--\n\n"
     "Return a tuple of (dored_name, reason_string) explaining the classification."},
    {"detect_hw_facts", module_detect_hw_facts, METH_NOARGS,
     "detect_hw_facts()\n--\n\n"
     "Return a dictionary containing raw hardware facts detected on the system."},
    {"probe", probe, METH_NOARGS,
     "probe()\n--\n\n"
     "Probe this machine once, without holding the interpreter lock; the facts as a tuple."},
    {"detect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(detect)),
     METH_FASTCALL | METH_KEYWORDS,
     "detect(usable=True)\n--\n\n"
     "Probe once and classify, without holding the interpreter lock; "
     "(caste, reason, facts, usable)."},
    {"detect_with_inventory",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(detect_with_inventory)),
     METH_FASTCALL | METH_KEYWORDS,
     "detect_with_inventory(usable=True, available=False)\n--\n\n"
     "detect() and inventory() from one probe, without holding the interpreter lock; "
     "(report, inventory), or with available (report, inventory, available)."},
    {"inventory", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inventory)),
     METH_FASTCALL | METH_KEYWORDS,
     "inventory(root='', pci_ids=None, amdgpu_ids=None, nvml_library=None)\n--\n\n"
     "Every GPU and the CPU, without holding the interpreter lock; (cpu, gpus, gpus_listed)."},
    {"available_memory",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(available_memory)),
     METH_FASTCALL | METH_KEYWORDS,
     "available_memory(root='', nvml_library=None)\n--\n\n"
     "The memory free now, without holding the interpreter lock; "
     "(machine, process, cgroup headroom, gpus)."},
    {"classify", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(classify)),
     METH_FASTCALL | METH_KEYWORDS,
     "classify(ram_bytes, physical_cores, logical_threads, gpu_kind, vram_bytes, "
     "has_discrete_gpu, is_apple_silicon, is_intel_arc)\n--\n\n"
     "Classify the given facts; (caste number, reason)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "Private native half of the dored package",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The import system looks the module up by this name.
PyMODINIT_FUNC PyInit__native() {  // NOLINT(bugprone-reserved-identifier)
    return PyModuleDef_Init(&module_def);
}
