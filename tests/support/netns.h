// Private namespaces for tests: the server can use port 80 and 127.0.0.1:514 as in production.
#pragma once

#include <gtest/gtest.h>

// Moves this process into a fresh network namespace with loopback up (once per process).
// False when that is not possible (not root); CI runs as root and never skips.
bool enter_private_network();

// Moves this process into a private mount namespace (once per process), so that test files can
// be bind-mounted over system paths such as /dev/console.
bool enter_private_mounts();

// Bind-mounts file over target inside the private mount namespace.
bool bind_mount_file(const char* file, const char* target);

#define REQUIRE_PRIVATE_NETWORK()                                                                  \
    do {                                                                                           \
        if (!enter_private_network())                                                              \
            GTEST_SKIP() << "needs root for a private network namespace";                          \
    } while (0)
