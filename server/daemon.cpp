#include "server/daemon.h"

#include <cstdio>
#include <cstdlib>

void velqor_main(int, char**) {
    fputs("velqor: not built yet\n", stderr);
    exit(1);
}
