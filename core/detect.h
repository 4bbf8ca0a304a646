#pragma once

#include <string>

#include "core/export.h"
#include "core/hw_facts.h"

// Each call probes the machine afresh; nothing is cached.
DORED_API HwFacts detect_hw_facts();
DORED_API DoredResult detect_dored();
DORED_API std::string detect_dored_word();
