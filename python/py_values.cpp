/*
 * Builds the None, tuple and optional-integer values that go to Python, each returned as a new
 * reference, or null on failure.
 */
#include "py_values.h"

PyObject* py_none() {
    Py_INCREF(Py_None);
    return Py_None;
}

PyObject* tuple_of(std::initializer_list<PyObject*> items) {
    // One null item stops the tuple from being made, and the second loop then releases the others.
    bool complete = true;
    for (PyObject* item : items)
        complete = complete && item != nullptr;
    PyObject* tuple = complete ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        if (tuple != nullptr)
            PyTuple_SetItem(tuple, i++, item);  // steals the reference
        else
            Py_XDECREF(item);
    }
    return tuple;
}

PyObject* bytes_or_none(const std::optional<std::uint64_t>& value) {
    return value ? PyLong_FromUnsignedLongLong(*value) : py_none();
}
