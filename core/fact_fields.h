#pragma once

#include "core/hw_facts.h"

// The facts record's fields by name, in the record's order: the one list of them, for every
// binding and serializer. Calls `visit(name, field)` for each, the field as an lvalue of the
// record (const or not, as `facts` is).
template <typename Facts, typename Visit>
void for_each_fact(Facts& facts, Visit&& visit) {
    visit("ram_bytes", facts.ram_bytes);
    visit("physical_cores", facts.physical_cores);
    visit("logical_threads", facts.logical_threads);
    visit("gpu_kind", facts.gpu_kind);
    visit("vram_bytes", facts.vram_bytes);
    visit("has_discrete_gpu", facts.has_discrete_gpu);
    visit("is_apple_silicon", facts.is_apple_silicon);
    visit("is_intel_arc", facts.is_intel_arc);
}
