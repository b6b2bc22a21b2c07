#include "server/daemon.h"

int main(int argc, char** argv) {
    velqor_main(argc, argv);
}
