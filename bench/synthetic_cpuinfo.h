#pragma once

#include <string>

// A /proc/cpuinfo text as an x86 kernel prints it for `processors` logical CPUs: two threads
// per core, numbered first threads first, spread over one or more packages.
std::string synthetic_x86_cpuinfo(int processors);
