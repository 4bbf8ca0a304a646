// The dored package's private native half: the same core as _dored, written against CPython's
// limited API so that one build loads on every CPython from 3.10 on. Built without
// Py_LIMITED_API (which a free-threaded interpreter lacks), the same source is a regular
// extension module that declares it needs no GIL. Inputs are checked by the package before
// they get here.
#include <Python.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/classify.h"
#include "core/detect.h"
#include "core/fact_fields.h"
#include "platform/linux/seam/recording.h"
#include "platform/linux/seam/seams_file.h"
#include "platform/linux/sources/nvml.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"
#include "py_values.h"
#include "wire.h"

namespace {

PyObject* text(const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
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
    HwFacts facts;
    if (!released([&] { facts = detect_hw_facts(); })) return nullptr;
    return facts_dict(facts);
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

// A session with the NVIDIA library the caller holds (dored.session()), as a capsule that shuts
// it down when it goes.
constexpr const char* kSessionName = "dored.NvmlSession";

void drop_session(PyObject* capsule) {
    auto* held = static_cast<NvmlHeld*>(PyCapsule_GetPointer(capsule, kSessionName));
    if (held == nullptr) return;
    {
        const std::lock_guard<std::mutex> turn(held->lock);
        close_nvml_held(*held);
    }
    delete held;
}

NvmlHeld* held_session(PyObject* capsule) {
    return static_cast<NvmlHeld*>(PyCapsule_GetPointer(capsule, kSessionName));
}

PyObject* open_session(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"nvml_library"};
    PyObject* given[1];
    if (!bind_arguments("open_session", names, 1, 0, args, nargs, kwnames, given)) return nullptr;
    std::optional<std::string_view> library;
    if (!optional_text(given[0], library)) return nullptr;
    NvmlHeld* held = nullptr;
    try {
        held = new NvmlHeld;
        held->library = library ? std::string(*library) : std::string(kNvmlLibrary);
    } catch (...) {
        delete held;
        raise_native(std::current_exception());
        return nullptr;
    }
    PyObject* capsule = PyCapsule_New(held, kSessionName, drop_session);
    if (capsule == nullptr) delete held;
    return capsule;
}

// Shuts the session down now; it opens anew if asked again.
PyObject* close_session(PyObject*, PyObject* capsule) {
    NvmlHeld* held = held_session(capsule);
    if (held == nullptr) return nullptr;
    Py_BEGIN_ALLOW_THREADS
        const std::lock_guard<std::mutex> turn(held->lock);
        close_nvml_held(*held);
    Py_END_ALLOW_THREADS
    return py_none();
}

// One probe's classifications, and the recording when asked: made without the interpreter
// lock, turned into Python objects with it.
struct Probed {
    Probe probe;
    DoredResult result;
    DoredResult usable_result;
    std::vector<std::string> limits;
    Recording recording;
    bool recorded = false;
};

// The one probe of the package: the machine's report, and what `ask` adds, of this machine or of
// the machine folder `root` (replayed from its files and seams.json; nothing of this machine is
// asked). The name databases and the NVIDIA library may be named: a test's, or another root's.
// `record` also returns what the probe read.
PyObject* probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"usable",   "inventory",  "available",    "root",
                                        "pci_ids",  "amdgpu_ids", "nvml_library", "record",
                                        "pressure", "session"};
    PyObject* given[10];
    if (!bind_arguments("probe", names, 10, 0, args, nargs, kwnames, given)) return nullptr;
    bool usable = false;
    bool inventory = false;
    bool available = false;
    bool record = false;
    bool pressure = false;
    NvmlHeld* session = nullptr;
    if (given[8] != nullptr && !as_bool(given[8], pressure)) return nullptr;
    if (given[9] != nullptr && given[9] != Py_None) {
        session = held_session(given[9]);
        if (session == nullptr) return nullptr;
    }
    std::optional<std::string_view> root;
    std::optional<std::string_view> pci_ids;
    std::optional<std::string_view> amdgpu_ids;
    std::optional<std::string_view> nvml_library;
    if ((given[0] != nullptr && !as_bool(given[0], usable)) ||
        (given[1] != nullptr && !as_bool(given[1], inventory)) ||
        (given[2] != nullptr && !as_bool(given[2], available)) ||
        (given[7] != nullptr && !as_bool(given[7], record)) || !optional_text(given[3], root) ||
        !optional_text(given[4], pci_ids) || !optional_text(given[5], amdgpu_ids) ||
        !optional_text(given[6], nvml_library))
        return nullptr;
    const ProbeAsk ask = ProbeAsk()
                             .with(ProbePart::Usable, usable)
                             .with(ProbePart::Inventory, inventory)
                             .with(ProbePart::Available, available)
                             .with(ProbePart::Pressure, pressure);
    Probed d;
    // The root is built in here too: every allocation of the call may fail and be raised.
    const bool ok = released([&] {
        MachineRoot machine = root ? replay_root(std::string(*root)) : linux_machine_root();
        if (pci_ids) machine.pci_ids_paths = {std::string(*pci_ids)};
        if (amdgpu_ids) machine.amdgpu_ids_path = *amdgpu_ids;
        if (nvml_library) machine.nvml = NvmlSeam{std::string(*nvml_library), nullptr, nullptr};
        if (session != nullptr) machine.nvml = NvmlSeam{{}, nullptr, session};
        if (record) machine.recording = &d.recording;
        d.recorded = record;
        d.probe = probe_machine(machine, ask);
        d.result = classify_dored(d.probe.facts);
        if (d.probe.usable) {
            d.usable_result = classify_dored(d.probe.usable->facts);
            d.limits = usable_limit_names(*d.probe.usable);
        }
    });
    if (!ok) return nullptr;
    const std::optional<wire::UsableView> usable_view =
        d.probe.usable ? std::optional<wire::UsableView>(wire::UsableView{
                             d.probe.usable->facts, dored_name(d.usable_result.dored),
                             d.usable_result.reason, d.limits, d.probe.usable->quota_cpus})
                       : std::nullopt;
    const wire::ReportView report{d.probe.facts, dored_name(d.result.dored), d.result.reason,
                                  usable_view ? &*usable_view : nullptr};
    return tuple_of({report_dict(report),
                     d.probe.inventory ? inventory_dict(*d.probe.inventory) : py_none(),
                     d.probe.available ? available_dict(*d.probe.available) : py_none(),
                     d.recorded ? recording_dict(d.recording, d.probe.gpu_candidates) : py_none()});
}

// The classification of the facts a dict holds, by their names (the package checked them);
// the report without a usable part.
PyObject* classify(PyObject*, PyObject* facts_object) {
    HwFacts facts;
    bool ok = PyDict_Check(facts_object) != 0;
    if (!ok) PyErr_SetString(PyExc_TypeError, "classify() takes a dict of the facts");
    for_each_fact(facts, [&](const char* name, auto& field) {
        if (!ok) return;
        PyObject* value = PyDict_GetItemString(facts_object, name);  // borrowed
        if (value == nullptr) {
            PyErr_Format(PyExc_KeyError, "%s", name);
            ok = false;
            return;
        }
        using Field = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, bool>) {
            ok = as_bool(value, field);
        } else if constexpr (std::is_same_v<Field, GpuKind>) {
            long kind = 0;
            ok = as_int(value, 0, 255, kind);
            field = static_cast<GpuKind>(kind);
        } else if constexpr (std::is_same_v<Field, std::uint64_t>) {
            ok = as_u64(value, field);
        } else {
            long number = 0;
            ok = as_int(value, INT32_MIN, INT32_MAX, number);
            field = static_cast<std::int32_t>(number);
        }
    });
    if (!ok) return nullptr;
    DoredResult result;
    try {
        result = classify_dored(facts);
    } catch (...) {
        raise_native(std::current_exception());
        return nullptr;
    }
    return report_dict(wire::ReportView{facts, dored_name(result.dored), result.reason, nullptr});
}

int exec_module(PyObject* module) {
    for (const auto& [name, make] : {std::pair<const char*, PyObject* (*)()>{"FIELDS", field_names},
                                     {"LIMITS", limit_names}}) {
        PyObject* value = make();
        if (value == nullptr || PyModule_AddObject(module, name, value) != 0) {
            Py_XDECREF(value);
            return -1;
        }
    }
    // Where a capture keeps the lines of the name databases, for the package to write them.
    if (PyModule_AddStringConstant(module, "CAPTURED_PCI_IDS", kCapturedPciIds) != 0 ||
        PyModule_AddStringConstant(module, "CAPTURED_AMDGPU_IDS", kCapturedAmdgpuIds) != 0) {
        return -1;
    }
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
    {"probe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe)),
     METH_FASTCALL | METH_KEYWORDS,
     "probe(usable=False, inventory=False, available=False, root=None, pci_ids=None, "
     "amdgpu_ids=None, nvml_library=None, record=False, pressure=False, session=None)\n--\n\n"
     "Probe this machine, or the machine folder `root`, once, without holding the interpreter "
     "lock; (report, inventory, available, recording), each part not asked for None."},
    {"open_session", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_session)),
     METH_FASTCALL | METH_KEYWORDS,
     "open_session(nvml_library=None)\n--\n\n"
     "A session with the NVIDIA library to pass to probe(session=...): loaded and initialised "
     "once, shut down by close_session() or when the capsule goes."},
    {"close_session", close_session, METH_O,
     "close_session(session)\n--\n\n"
     "Shut the session's library down now; it opens anew if asked again."},
    {"classify", classify, METH_O,
     "classify(facts)\n--\n\n"
     "Classify the facts of a dict; the report of them."},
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
