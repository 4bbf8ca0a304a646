#pragma once

// The shared object's native interface stays visible even though everything
// else is compiled with hidden visibility (as Python extension modules are).
#define DORED_API __attribute__((visibility("default")))
