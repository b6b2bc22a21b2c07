// The bridge's entry points in a server built without PHP (VELQOR_PHP=OFF): a request for a
// script is answered 501, and the system log says why.
#include <syslog.h>

#include "php_bridge/bridge.h"
#include "server/conn_record.h"
#include "server/response.h"

namespace {

const char no_php_text[] = "The requested URL '%.80s' is a PHP script, and this server was built "
                           "without PHP.\n";

} // namespace

void bridge_preload_extensions() {}

void bridge_init() {}

void bridge_shutdown() {}

int bridge_own_memory(void**, size_t*, int) {
    return 0;
}

bool bridge_is_settings_file(const struct stat*) {
    return false; // there is none
}

int bridge_request(httpd_conn* hc, int show_source) {
    (void)show_source;
    syslog(LOG_ERR, "\"%.80s\" is a PHP script: this server was built without PHP", hc->raw_url);
    send_error(hc, 501, not_implemented_title, "", no_php_text, hc->raw_url);
    return -1;
}

int bridge_handle_request(httpd_conn* hc, int show_source) {
    return bridge_request(hc, show_source);
}

void bridge_take_over_connection() {}

int bridge_current_fd() {
    return -1;
}

void bridge_set_close_hook(int (*hook)(int socket)) {
    (void)hook;
}

void bridge_connection_closed(int fd) {
    (void)fd;
}
