// Whether the head's scanning and parsing take their SSE2 roads: where the CPU has SSE2, unless
// the build asks for the portable roads (VELQOR_PORTABLE_SCAN).
#pragma once

#if defined(__SSE2__) && !defined(VELQOR_PORTABLE_SCAN)
#define VELQOR_SCAN_SSE2 1
#include <emmintrin.h>
#else
#define VELQOR_SCAN_SSE2 0
#endif
