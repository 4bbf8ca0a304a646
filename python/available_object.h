#pragma once

#include <Python.h>

#include "platform/linux/stages/available.h"

// The memory free now as plain Python values: (machine bytes, process bytes, cgroup headroom
// bytes, gpus), gpus a tuple of (slot, total bytes, used bytes, free bytes). Unknown values are
// None. Uses the limited C API only. Returns a new reference, or null with a Python exception
// set. Needs the interpreter lock.
PyObject* available_object(const AvailableMemory& available);
