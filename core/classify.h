#pragma once

#include "core/export.h"
#include "core/hw_facts.h"

// Pure: reads nothing but `facts`. Defined for every value of every field.
DORED_API DoredResult classify_dored(const HwFacts& facts);
