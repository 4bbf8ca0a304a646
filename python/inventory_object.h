#pragma once

#include <Python.h>

#include "platform/linux/stages/inventory.h"

// The inventory as plain Python values: (cpu, gpus, gpus listed), cpu being (model names,
// vendor, sockets, cores, threads, performance cores, efficiency cores, x86-64 level, a list of
// the extensions), gpus a tuple of (slot,
// kind, vendor id, device id, subsystem vendor id, subsystem device id, revision, class, vendor
// name, device name, subsystem name, product name, driver, driver version, CUDA driver version,
// compute capability, gfx target, NUMA node, DRM card, video memory, discrete, seen, chosen),
// and gpus listed whether the PCI bus was listed whole (else the GPUs may be short). Unknown
// values are None; texts are decoded as UTF-8 with replacement. Uses the limited C API only.
// Returns a new reference, or null with a Python exception set. Needs the interpreter lock.
PyObject* inventory_object(const Inventory& inventory);
