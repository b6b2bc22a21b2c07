// Scripts run on a stack of their own, so that what they do cannot overrun the process stack.
//
// Two kinds of depth use the C stack. Calls that pass through the interpreter's C code (a
// callback of array_map, a __toString reached by a cast, a destructor) nest a C frame for each
// level; they are checked at every function call and end the script with a fatal error once
// they leave less than the room below. Internal functions that walk nested data (serialize,
// var_export, ==, the release of a nested array) recurse once per level and are never seen by
// the check; the memory limit bounds how deep such data can be, so the room below the check is
// sized from it: the worst walk measured, serialize of nested one-element arrays, takes 1.6 KiB
// of stack for each 216 bytes of array (7.5 times), hence 8 bytes of stack per byte of memory.
//
// The stack is reserved, not committed: only what a script touches takes memory, and what a
// deep script touched is given back after its request.
#include "php_bridge/script_stack.h"

#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <syslog.h>
#include <ucontext.h>
#include <unistd.h>

#include "php_bridge/bridge_internal.h"

#include <Zend/zend_fibers.h>
#include <Zend/zend_observer.h>

#if defined(__SANITIZE_ADDRESS__)
#define VELQOR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELQOR_ASAN 1
#endif
#endif
#if defined(VELQOR_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

#if UINTPTR_MAX > 0xffffffffu
// Address space is plentiful: the data room covers a memory_limit of at least 1 GiB, so that a
// script that raises its own limit stays covered, and at most 2 GiB (16 GiB of addresses).
constexpr uint64_t kCoveredFloor = uint64_t{1} << 30;
constexpr uint64_t kCoveredCap = uint64_t{2} << 30;
constexpr size_t kGuard = 256 << 10;
#else
// A 32-bit process has 3 GiB of addresses for everything: 512 MiB of stack, covering 64 MiB.
constexpr uint64_t kCoveredFloor = 0;
constexpr uint64_t kCoveredCap = uint64_t{64} << 20;
constexpr size_t kGuard = 64 << 10;
#endif
constexpr uint64_t kStackPerMemoryByte = 8;
// What nested calls may use: the 8 MiB a process stack has by default.
constexpr size_t kCallBudget = 8 << 20;
// Below the check: one more internal function's frames and the reporting of the error.
constexpr size_t kReserve = 256 << 10;
// A request that touched more than this much of the stack gives the rest back.
constexpr size_t kKeepResident = 256 << 10;

struct stack_bounds {
    uintptr_t limit; // a call whose frame lies below this fails; 0: no check
    size_t budget;   // what calls could use, for the message
};

struct script_stack_record {
    char* mapping; // guard pages included
    size_t mapping_size;
    char* base; // lowest usable byte
    size_t size;
    stack_bounds own;     // on the script stack
    stack_bounds process; // on the process stack, when there is no script stack
    stack_bounds current;
    int running;
};

script_stack_record stack_state;

// The first members of the interpreter's fiber stack record (zend_fibers.c), which the header
// leaves opaque: the lowest usable byte and the usable size.
struct fiber_stack_head {
    void* pointer;
    size_t size;
};

[[noreturn]] void stack_exhausted() {
    zend_error_noreturn(E_ERROR,
                        "Maximum call stack size of %zu bytes reached. Infinite recursion?",
                        stack_state.current.budget);
}

void check_call(zend_execute_data*) {
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (here < stack_state.current.limit) stack_exhausted();
}

zend_observer_fcall_handlers observe_function(zend_execute_data*) {
    return {check_call, nullptr};
}

// Code in a fiber runs on the fiber's own stack, with the same room kept below the check.
void fiber_switched(zend_fiber_context*, zend_fiber_context* to) {
    if (to->stack == nullptr) {
        stack_state.current = stack_state.running ? stack_state.own : stack_state.process;
        return;
    }
    const fiber_stack_head* s = reinterpret_cast<const fiber_stack_head*>(to->stack);
    const size_t reserve = s->size / 4 < kReserve ? s->size / 4 : kReserve;
    stack_state.current.limit = reinterpret_cast<uintptr_t>(s->pointer) + reserve;
    stack_state.current.budget = s->size - reserve;
}

// Without a stack of its own the process stack is checked instead; nothing then covers data.
stack_bounds process_stack_bounds() {
    stack_bounds b = {0, 0};
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && size > 2 * kReserve) {
        b.limit = reinterpret_cast<uintptr_t>(low) + kReserve;
        b.budget = size - kReserve;
    }
    pthread_attr_destroy(&attr);
    return b;
}

bool strict_overcommit() {
    FILE* f = fopen("/proc/sys/vm/overcommit_memory", "re");
    if (f == nullptr) return false;
    const int mode = fgetc(f);
    fclose(f);
    return mode == '2';
}

// The data room, from the memory a script may have: -1 (no limit) counts as the cap.
uint64_t covered_memory(bool floor) {
    const int64_t configured = PG(memory_limit);
    uint64_t m = configured > 0 ? static_cast<uint64_t>(configured) : kCoveredCap;
    if (floor && m < kCoveredFloor) m = kCoveredFloor;
    return m < kCoveredCap ? m : kCoveredCap;
}

int map_stack(uint64_t covered) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t data = static_cast<size_t>(covered * kStackPerMemoryByte);
    const size_t size = (kCallBudget + data + kReserve + page - 1) / page * page;
    const size_t total = size + kGuard;
    // Reserved, not committed; children forked by a script keep it (they run on it until exec).
    void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return -1;
    char* mapping = static_cast<char*>(m);
    if (mprotect(mapping, kGuard, PROT_NONE) != 0) {
        munmap(mapping, total);
        return -1;
    }
    // A huge page would commit 2 MiB for the first few frames.
    (void)madvise(mapping + kGuard, size, MADV_NOHUGEPAGE);
    stack_state.mapping = mapping;
    stack_state.mapping_size = total;
    stack_state.base = mapping + kGuard;
    stack_state.size = size;
    stack_state.own.limit = reinterpret_cast<uintptr_t>(stack_state.base) + kReserve + data;
    stack_state.own.budget = kCallBudget;
    return 0;
}

// Gives back what a deep request touched, keeping the top that every request uses. Whether the
// request went deep is seen from one page below that top.
void release_if_deep() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    char* mark = stack_state.base + stack_state.size - kKeepResident - page;
    unsigned char resident = 0;
    if (mincore(mark, page, &resident) != 0 || (resident & 1) == 0) return;
    (void)madvise(stack_state.base, static_cast<size_t>(mark + page - stack_state.base),
                  MADV_DONTNEED);
}

ucontext_t caller_context;
ucontext_t script_context;
void (*script_fn)(void*);
void* script_arg;
#if defined(VELQOR_ASAN)
void* caller_fake_stack;
const void* caller_stack_bottom;
size_t caller_stack_size;
#endif

void script_entry() {
#if defined(VELQOR_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &caller_stack_bottom, &caller_stack_size);
#endif
    script_fn(script_arg);
#if defined(VELQOR_ASAN)
    // The script stack's frames end here; the next run starts it afresh.
    __sanitizer_start_switch_fiber(nullptr, caller_stack_bottom, caller_stack_size);
#endif
    // Returning resumes caller_context (uc_link).
}

} // namespace

void script_stack_register_check() {
    zend_observer_fcall_register(observe_function);
    zend_observer_fiber_switch_register(fiber_switched);
}

void script_stack_init() {
    stack_state.process = process_stack_bounds();
    stack_state.current = stack_state.process;
    const bool strict = strict_overcommit();
    // Under strict accounting the reservation is charged in full: no more than the limit asks.
    if (map_stack(covered_memory(!strict)) == 0) return;
    if (!strict && map_stack(covered_memory(false)) == 0) return;
    syslog(LOG_WARNING,
           "no stack of its own for PHP scripts: deeply nested data can end the server");
}

void script_stack_release() {
    if (stack_state.mapping != nullptr) munmap(stack_state.mapping, stack_state.mapping_size);
    stack_state.mapping = nullptr;
    stack_state.base = nullptr;
    stack_state.size = 0;
}

bool script_stack_mapping(void** start, size_t* size) {
    if (stack_state.mapping == nullptr) return false;
    *start = stack_state.mapping;
    *size = stack_state.mapping_size;
    return true;
}

void script_stack_run(void (*fn)(void* arg), void* arg) {
    if (stack_state.base == nullptr || stack_state.running) {
        fn(arg);
        return;
    }
    script_fn = fn;
    script_arg = arg;
    if (getcontext(&script_context) != 0) {
        fn(arg);
        return;
    }
    script_context.uc_stack.ss_sp = stack_state.base;
    script_context.uc_stack.ss_size = stack_state.size;
    script_context.uc_link = &caller_context;
    makecontext(&script_context, script_entry, 0);

    stack_state.running = 1;
    stack_state.current = stack_state.own;
    // swapcontext's sanitizer wrapper would clear the shadow of the whole reservation and warn;
    // getcontext returns a second time when script_entry has returned.
    volatile int entered = 0;
    (void)getcontext(&caller_context);
    if (!entered) {
        entered = 1;
#if defined(VELQOR_ASAN)
        __sanitizer_start_switch_fiber(&caller_fake_stack, stack_state.base, stack_state.size);
#endif
        (void)setcontext(&script_context);
    }
#if defined(VELQOR_ASAN)
    __sanitizer_finish_switch_fiber(caller_fake_stack, nullptr, nullptr);
#endif
    stack_state.running = 0;
    stack_state.current = stack_state.process;
    release_if_deep();
}
