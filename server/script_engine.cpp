/*
 * Keeps one process-wide engine pointer, borrowed from the caller, null until set.
 */
#include "server/script_engine.h"

namespace {

const script_engine* engine_in_use = nullptr;

} // namespace

void use_script_engine(const script_engine* engine) {
    engine_in_use = engine;
}

const script_engine* current_script_engine() {
    return engine_in_use;
}
