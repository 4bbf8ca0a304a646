#pragma once

// The few helpers every part of the native half builds Python values with. Limited C API only;
// each needs the interpreter lock.

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>

// Owns one reference; what it holds on destruction is released.
struct Ref {
    PyObject* p = nullptr;
    Ref() = default;
    explicit Ref(PyObject* owned) noexcept : p(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p); }
    PyObject* release() noexcept {
        PyObject* out = p;
        p = nullptr;
        return out;
    }
};

// A new reference to None.
PyObject* py_none();

// A tuple of new references; every one of them is released when an item or the tuple is null,
// so a failed allocation anywhere among them leaks nothing.
PyObject* tuple_of(std::initializer_list<PyObject*> items);

// None for an unknown figure.
PyObject* bytes_or_none(const std::optional<std::uint64_t>& value);
