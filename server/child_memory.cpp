/*
 * Marks the script engine's own memory MADV_DONTFORK before a fork and lifts the marks afterwards,
 * working from ranges recorded in between, so the two calls must come in pairs.
 */
#include "server/child_memory.h"

#include <cstddef>
#include <sys/mman.h>

#include "server/script_engine.h"

namespace {

constexpr int max_ranges = 2;
void* starts[max_ranges];
size_t lengths[max_ranges];
int marked = 0;

} // namespace

void keep_interpreter_memory_out() {
    const script_engine* engine = current_script_engine();
    marked = engine != nullptr && engine->own_memory != nullptr
                 ? engine->own_memory(starts, lengths, max_ranges)
                 : 0;
    // A range whose madvise fails gets length 0, which makes let_interpreter_memory_in skip it.
    for (int i = 0; i < marked; ++i)
        if (madvise(starts[i], lengths[i], MADV_DONTFORK) != 0) lengths[i] = 0;
}

void let_interpreter_memory_in() {
    for (int i = 0; i < marked; ++i)
        if (lengths[i] != 0) (void)madvise(starts[i], lengths[i], MADV_DOFORK);
    marked = 0;
}
