// The bridge's entry points as the server's script engine; built with and without PHP.
#include "php_bridge/bridge.h"
#include "server/script_engine.h"

const script_engine bridge_script_engine = {
    bridge_preload_extensions, bridge_init,    bridge_shutdown,
    bridge_is_settings_file,   bridge_request, bridge_connection_closed,
    bridge_own_memory,
};
