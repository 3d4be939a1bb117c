// The process's free heap memory handed back to the system.
//
// Thread-safe (the allocator takes its own locks); never throws.
#pragma once

namespace common {

// Gives the pages of the allocator's free chunks back to the system (the
// allocations made and released by a start or a cycle of work stay
// resident otherwise, for as long as the process lives), in every arena.
// What is allocated is untouched. Costs a walk over the free chunks: for
// quiet moments, such as the rest between two cycles.
void ReturnFreeMemory() noexcept;

}  // namespace common
