// The C stack scripts run on: a mapping of its own, large enough for the deepest data the memory
// limit lets a script build, and a check at every function call that stops a script whose
// calls nest too deeply with a fatal error instead of letting it overrun the stack.
#pragma once

#include <cstddef>

// Registers the call check with the interpreter; only from a module's start-up.
void script_stack_register_check();
// Reserves the stack once the interpreter has started (its memory_limit sizes the stack).
void script_stack_init();
void script_stack_release();
// The stack's whole mapping, guard included; false when there is none.
bool script_stack_mapping(void** start, size_t* size);

// Runs fn(arg) on the script stack (on the current one when none could be had). Whatever the
// interpreter's bailouts jump to must lie within fn.
void script_stack_run(void (*fn)(void* arg), void* arg);
