/*
 * Delegates heap trimming to glibc's malloc_trim.
 */
#include "common/memory.h"

#include <malloc.h>

namespace common {

// Padding 0 leaves no extra slack at the heap's top.
void ReturnFreeMemory() noexcept { ::malloc_trim(0); }

}  // namespace common
