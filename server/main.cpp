#include "php_bridge/bridge.h"
#include "server/daemon.h"
#include "server/script_engine.h"

int main(int argc, char** argv) {
    use_script_engine(&bridge_script_engine);
    velqor_main(argc, argv);
}
