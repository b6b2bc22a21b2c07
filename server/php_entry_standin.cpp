// Stand-in until scripts run inside the server: the request is answered 501.
#include "server/php_entry.h"

#include "server/conn_record.h"
#include "server/response.h"

int bridge_request(httpd_conn* hc, int) {
    send_error(hc, 501, not_implemented_title, "",
               "The requested URL '%.80s' is a PHP script, and PHP scripts are not available.\n",
               hc->raw_url);
    return -1;
}
