/*
 * Turns the probe's records into Python dicts by walking the field tables of wire_fields.h.
 * dict_of hands a table a visitor, which picks a to_py overload by each value's wrapper type; the
 * overloads for nested records call dict_of again. names_of walks the same tables but keeps just
 * the names, so field_names() follows the dicts. recording_dict has no table and is put together
 * by hand with put, map_dict and path_dict. A failure travels up as null, with Ref releasing
 * whatever was half built.
 */
#include "wire.h"

#include <filesystem>
#include <iterator>
#include <type_traits>

#include "core/fact_fields.h"
#include "platform/linux/seam/seams_file.h"
#include "py_values.h"

namespace {

PyObject* text(const std::string& value) {
    return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
}

// Declared early because dict_of and to_py call each other: the overloads for nested records need
// it, while its definition has to come after them.
template <typename Record, typename Fields>
PyObject* dict_of(const Record& record, Fields fields);

PyObject* to_py(const wire::Text& v) {
    return text(v.value);
}
// Unlike text(), this decodes strictly and stops at the first NUL, so bytes that are not UTF-8
// give null instead of a replacement character.
PyObject* to_py(const wire::Word& v) {
    return PyUnicode_FromString(v.value);
}
PyObject* to_py(const wire::TextOrNone& v) {
    return v.value.empty() ? py_none() : text(v.value);
}
PyObject* to_py(const wire::Number& v) {
    return PyLong_FromUnsignedLongLong(v.value);
}
// 0 becomes None here, while IndexOrNone below keeps 0 as a real index and gives None from -1
// down.
PyObject* to_py(const wire::CountOrNone& v) {
    return v.value > 0 ? PyLong_FromLongLong(v.value) : py_none();
}
PyObject* to_py(const wire::IndexOrNone& v) {
    return v.value >= 0 ? PyLong_FromLongLong(v.value) : py_none();
}
PyObject* to_py(const wire::BytesOrNone& v) {
    return bytes_or_none(v.value);
}
PyObject* to_py(const wire::Flag& v) {
    return PyBool_FromLong(v.value ? 1 : 0);
}
PyObject* to_py(const wire::FloatOrNone& v) {
    return v.value ? PyFloat_FromDouble(*v.value) : py_none();
}
PyObject* to_py(const wire::TextList& v) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(v.value.size())));
    if (list.p == nullptr) return nullptr;
    for (std::size_t i = 0; i < v.value.size(); ++i) {
        // With empty_is_none, {"A", ""} gives ["A", None]; without it, ["A", ""].
        PyObject* item = v.empty_is_none && v.value[i].empty() ? py_none() : text(v.value[i]);
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.p, static_cast<Py_ssize_t>(i), item);  // steals
    }
    return list.release();
}

// The facts' own types: the numbers as int, the flags as bool, the GPU kind as its number.
template <typename Field>
PyObject* fact_to_py(const Field& field) {
    // bool has to be tested before the unsigned branch: is_unsigned_v<bool> is true, so flags
    // would otherwise come out as ints.
    if constexpr (std::is_same_v<Field, bool>) {
        return PyBool_FromLong(field ? 1 : 0);
    } else if constexpr (std::is_same_v<Field, GpuKind>) {
        return PyLong_FromLong(static_cast<long>(field));
    } else if constexpr (std::is_unsigned_v<Field>) {
        return PyLong_FromUnsignedLongLong(field);
    } else {
        return PyLong_FromLongLong(field);
    }
}

PyObject* to_py(const wire::FactsDict& v) {
    Ref dict(PyDict_New());
    if (dict.p == nullptr) return nullptr;
    bool ok = true;
    for_each_fact(v.value, [&](const char* name, const auto& field) {
        // After the first failure the remaining visits do nothing, so no further Python call runs
        // with an exception pending.
        if (!ok) return;
        PyObject* value = fact_to_py(field);
        ok = value != nullptr && PyDict_SetItemString(dict.p, name, value) == 0;
        // The dict takes its own reference, unlike PyList_SetItem, so this one is dropped on
        // success and failure alike.
        Py_XDECREF(value);
    });
    return ok ? dict.release() : nullptr;
}

template <typename Record, typename Fields>
PyObject* to_py(const wire::Dict<Record, Fields>& v) {
    return dict_of(v.value, v.fields);
}

template <typename Record, typename Fields>
PyObject* to_py(const wire::DictOrNone<Record, Fields>& v) {
    // With no record the key stays and holds None, unlike a report's "usable", which its table
    // skips altogether.
    return v.value ? dict_of(*v.value, v.fields) : py_none();
}

template <typename Item, typename Fields>
PyObject* to_py(const wire::Records<Item, Fields>& v) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(v.value.size())));
    if (list.p == nullptr) return nullptr;
    for (std::size_t i = 0; i < v.value.size(); ++i) {
        PyObject* item = dict_of(v.value[i], v.fields);
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.p, static_cast<Py_ssize_t>(i), item);  // steals
    }
    return list.release();
}

// Fields are stored in the order the table visits them. Nesting recurses: a report's "usable"
// arrives as wire::Dict, whose to_py calls dict_of with UsableFields.
template <typename Record, typename Fields>
PyObject* dict_of(const Record& record, Fields fields) {
    Ref dict(PyDict_New());
    if (dict.p == nullptr) return nullptr;
    bool ok = true;
    fields(record, [&](const char* name, const auto& value) {
        if (!ok) return;
        // Ordinary lookup sees only the overloads declared above, and argument-dependent lookup
        // searches namespace wire rather than this one, so a new to_py for a wire type must be
        // placed before dict_of.
        PyObject* item = to_py(value);
        ok = item != nullptr && PyDict_SetItemString(dict.p, name, item) == 0;
        Py_XDECREF(item);
    });
    return ok ? dict.release() : nullptr;
}

// A function template cannot be passed as an argument, so these structs wrap the tables in objects
// that dict_of and names_of can call with a visitor of their own.
struct ReportFields {
    template <typename Visit>
    void operator()(const wire::ReportView& report, Visit&& visit) const {
        wire::report_fields(report, visit);
    }
};
struct InventoryFields {
    template <typename Visit>
    void operator()(const Inventory& inventory, Visit&& visit) const {
        wire::inventory_fields(inventory, visit);
    }
};
struct AvailableFields {
    template <typename Visit>
    void operator()(const AvailableMemory& available, Visit&& visit) const {
        wire::available_fields(available, visit);
    }
};

// Sets dict[key] = value, taking the value's reference; false on failure.
bool put(PyObject* dict, PyObject* key, PyObject* value) {
    // The key's reference is used up too, and both go whatever the outcome, so callers can nest
    // the creating call in the arguments and leave the null check to this line. PyDict_SetItem
    // adds references of its own, hence the two releases.
    const bool ok = key != nullptr && value != nullptr && PyDict_SetItem(dict, key, value) == 0;
    Py_XDECREF(key);
    Py_XDECREF(value);
    return ok;
}

bool put(PyObject* dict, const char* key, PyObject* value) {
    return put(dict, PyUnicode_FromString(key), value);
}

bool put(PyObject* dict, const std::string& key, PyObject* value) {
    return put(dict, text(key), value);
}

const char* file_type(std::filesystem::file_type type) {
    using T = std::filesystem::file_type;
    switch (type) {
        case T::regular:
            return "reg";
        case T::directory:
            return "dir";
        case T::symlink:
            return "lnk";
        case T::block:
            return "blk";
        case T::character:
            return "chr";
        case T::fifo:
            return "fifo";
        case T::socket:
            return "sock";
        // The library's none, not_found and unknown end up here too.
        default:
            return "unknown";
    }
}

// Builds the dict of one path, with keys that depend on how it was accessed: "counts" is there in
// any case, the rest only if the matching kind was counted. A path with just Stat counted has
// "counts" and "type", but no "bytes" or "entries".
PyObject* path_dict(const PathRecord& record) {
    Ref dict(PyDict_New());
    Ref counts(PyDict_New());
    if (dict.p == nullptr || counts.p == nullptr) return nullptr;
    for (std::size_t i = 0; i < kAccessKinds; ++i) {
        // Kinds with a zero count are left out, so a reader must take a missing name as 0.
        if (record.counts[i] == 0) continue;
        if (!put(counts.p, access_name(static_cast<Access>(i)),
                 PyLong_FromUnsignedLong(record.counts[i]))) {
            return nullptr;
        }
    }
    if (!put(dict.p, "counts", counts.release())) return nullptr;
    if (record.count(Access::Open) > 0) {
        if (!put(dict.p, "regular", PyBool_FromLong(record.regular ? 1 : 0)) ||
            !put(dict.p, "bytes",
                 PyBytes_FromStringAndSize(record.bytes.data(),
                                           static_cast<Py_ssize_t>(record.bytes.size())))) {
            return nullptr;
        }
    }
    if (record.count(Access::List) > 0) {
        Ref entries(PyList_New(static_cast<Py_ssize_t>(record.entries.size())));
        if (entries.p == nullptr) return nullptr;
        for (std::size_t i = 0; i < record.entries.size(); ++i) {
            const auto& [name, type] = record.entries[i];
            PyObject* pair = tuple_of({text(name), PyUnicode_FromString(file_type(type))});
            if (pair == nullptr) return nullptr;
            PyList_SetItem(entries.p, static_cast<Py_ssize_t>(i), pair);
        }
        if (!put(dict.p, "entries", entries.release()) ||
            !put(dict.p, "list_error", PyLong_FromLong(record.list_error))) {
            return nullptr;
        }
    }
    if (record.count(Access::Stat) > 0 &&
        !put(dict.p, "type", PyUnicode_FromString(file_type(record.type)))) {
        return nullptr;
    }
    return dict.release();
}

template <typename Map, typename Value>
PyObject* map_dict(const Map& map, Value value) {
    Ref dict(PyDict_New());
    if (dict.p == nullptr) return nullptr;
    for (const auto& [key, item] : map) {
        if (!put(dict.p, key, value(item))) return nullptr;
    }
    return dict.release();
}

PyObject* candidate_dict(const GpuCandidate& c) {
    Ref dict(PyDict_New());
    if (dict.p == nullptr) return nullptr;
    if (!put(dict.p, "vendor_id", PyLong_FromUnsignedLongLong(c.vendor_id)) ||
        !put(dict.p, "device_id", PyLong_FromUnsignedLongLong(c.device_id)) ||
        !put(dict.p, "is_discrete", PyBool_FromLong(c.is_discrete ? 1 : 0)) ||
        !put(dict.p, "is_arc", PyBool_FromLong(c.is_arc ? 1 : 0)) ||
        !put(dict.p, "vram_bytes", PyLong_FromUnsignedLongLong(c.vram_bytes))) {
        return nullptr;
    }
    return dict.release();
}

// The names `fields` visits on `record`, as a tuple.
template <typename Record, typename Fields>
PyObject* names_of(const Record& record, Fields fields) {
    std::vector<const char*> names;
    // Only the pointers are kept, so a name must outlive the visit, as the string literals in
    // wire_fields.h do. Values are ignored but still built, so the record must be one the table
    // can read: gpu_fields indexes an array by gpu.kind.
    fields(record, [&](const char* name, const auto&) { names.push_back(name); });
    Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (tuple.p == nullptr) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* name = PyUnicode_FromString(names[i]);
        if (name == nullptr) return nullptr;
        PyTuple_SetItem(tuple.p, static_cast<Py_ssize_t>(i), name);
    }
    return tuple.release();
}

// Gives for_each_fact the shape of a field table, so names_of can list the facts too. Fields reach
// the visitor bare, without a wire wrapper, which suits names_of but not dict_of, whose to_py
// overloads expect one.
struct FactNames {
    template <typename Visit>
    void operator()(const HwFacts& facts, Visit&& visit) const {
        for_each_fact(facts, [&](const char* name, const auto& field) { visit(name, field); });
    }
};

}  // namespace

PyObject* facts_dict(const HwFacts& facts) {
    return to_py(wire::FactsDict{facts});
}

PyObject* report_dict(const wire::ReportView& report) {
    return dict_of(report, ReportFields{});
}

PyObject* inventory_dict(const Inventory& inventory) {
    return dict_of(inventory, InventoryFields{});
}

PyObject* available_dict(const AvailableMemory& available) {
    return dict_of(available, AvailableFields{});
}

PyObject* recording_dict(const Recording& recording, const std::vector<GpuCandidate>& candidates) {
    Ref dict(PyDict_New());
    if (dict.p == nullptr) return nullptr;
    const auto count = [](unsigned n) { return PyLong_FromUnsignedLong(n); };
    // Stays with this Ref until the last put in the chain below; if an earlier one fails, the list
    // is still released on return.
    Ref list(PyList_New(static_cast<Py_ssize_t>(candidates.size())));
    if (list.p == nullptr) return nullptr;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        PyObject* item = candidate_dict(candidates[i]);
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.p, static_cast<Py_ssize_t>(i), item);
    }
    const std::string seams = seams_json(recorded_seams(recording));
    if (!put(dict.p, "paths", map_dict(recording.paths, path_dict)) ||
        !put(dict.p, "links",
             map_dict(recording.links, [](const std::string& t) { return text(t); })) ||
        !put(dict.p, "missing", map_dict(recording.missing, count)) ||
        !put(dict.p, "outside", map_dict(recording.outside, count)) ||
        !put(dict.p, "seams", text(seams)) || !put(dict.p, "gpu_candidates", list.release())) {
        return nullptr;
    }
    return dict.release();
}

PyObject* limit_names() {
    Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(std::size(kUsableLimits))));
    if (tuple.p == nullptr) return nullptr;
    Py_ssize_t i = 0;
    for (const UsableLimit& limit : kUsableLimits) {
        PyObject* name = PyUnicode_FromString(limit.name);
        if (name == nullptr) return nullptr;
        PyTuple_SetItem(tuple.p, i++, name);
    }
    return tuple.release();
}

PyObject* field_names() {
    // The views below hold references, so these are named locals that live until the last names_of
    // call has read them.
    const HwFacts facts;
    const std::string none;
    const std::vector<std::string> nothing;
    const wire::UsableView usable{facts, "", none, nothing, std::nullopt};
    // The usable pointer must be set here: report_fields skips the key when it is null, and
    // "usable" would be missing from the report's names.
    const wire::ReportView report{facts, "", none, &usable};
    Ref dict(PyDict_New());
    if (dict.p == nullptr) return nullptr;
    // Default-built records are enough, since an absent optional still visits its key. names_of
    // does not descend, so nested records get entries of their own: "pressure" is a name under
    // "available", and its fields are listed under "pressure".
    if (!put(dict.p, "facts", names_of(facts, FactNames{})) ||
        !put(dict.p, "report", names_of(report, ReportFields{})) ||
        !put(dict.p, "usable", names_of(usable, wire::UsableFields{})) ||
        !put(dict.p, "inventory", names_of(Inventory{}, InventoryFields{})) ||
        !put(dict.p, "cpu", names_of(CpuInventory{}, wire::CpuFields{})) ||
        !put(dict.p, "gpu", names_of(GpuEntry{}, wire::GpuFields{})) ||
        !put(dict.p, "available", names_of(AvailableMemory{}, AvailableFields{})) ||
        !put(dict.p, "gpu_memory", names_of(GpuMemoryUse{}, wire::GpuMemoryFields{})) ||
        !put(dict.p, "pressure", names_of(PressureNow{}, wire::PressureFields{})) ||
        !put(dict.p, "pressure_scope", names_of(PressureScope{}, wire::PressureScopeFields{})) ||
        !put(dict.p, "pressure_stall", names_of(PressureStall{}, wire::PressureStallFields{})) ||
        !put(dict.p, "pressure_figures",
             names_of(PressureFigures{}, wire::PressureFiguresFields{}))) {
        return nullptr;
    }
    return dict.release();
}
