#pragma once

// The wire form's dicts, built from the tables of wire_fields.h. Limited C API only; each needs
// the interpreter lock and returns a new reference, or null with a Python exception set. Texts
// are decoded as UTF-8 with replacement.

#include <Python.h>

#include <string>
#include <vector>

#include "platform/linux/seam/recording.h"
#include "platform/linux/stages/probe.h"
#include "wire_fields.h"

PyObject* facts_dict(const HwFacts& facts);
PyObject* report_dict(const wire::ReportView& report);
PyObject* inventory_dict(const Inventory& inventory);
PyObject* available_dict(const AvailableMemory& available);

// What a recorded probe read, for the package's capture: {"paths": {path: {"open": n, ...,
// "regular": bool, "bytes": bytes, "entries": [(name, type)], "type": str}}, "links": {path:
// target}, "missing": {path: n}, "outside": {path: n}, "seams": the seams.json text,
// "gpu_candidates": [{...}]}.
PyObject* recording_dict(const Recording& recording, const std::vector<GpuCandidate>& candidates);

// The names the usable view's limits can have, in their order.
PyObject* limit_names();

// Each record's field names in order, by the record's name: {"facts": (...), "report": (...),
// ...}.
PyObject* field_names();
