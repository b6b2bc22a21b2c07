// Until scripts run inside the server, the bridge has no interpreter to start or stop.
#include "php_bridge/bridge.h"

void bridge_init() {}
void bridge_shutdown() {}
void bridge_connection_closed(int) {}
