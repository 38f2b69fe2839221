// The number of allocations made through the global operator new (every
// form) since the start of the process, on any thread.
#pragma once

#include <cstdint>

uint64_t allocation_count();
