// The server module that runs PHP scripts inside the server process.
#pragma once

void bridge_init();
void bridge_shutdown();
// A connection taken over by the bridge has ended.
void bridge_connection_closed(int fd);
