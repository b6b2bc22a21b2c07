// Children of the test process across tests.
#pragma once

// Collects every child that has ended or ends within max_ms, so that a test that waits for "any
// child" sees only its own; true when none is left.
bool collect_all_children(int max_ms);
