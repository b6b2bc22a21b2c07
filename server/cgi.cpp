// Stand-in until CGI programs run: the request is answered 501.
#include "server/cgi.h"

#include "server/conn_record.h"
#include "server/response.h"

int start_cgi(httpd_conn* hc) {
    send_error(hc, 501, not_implemented_title, "",
               "The requested URL '%.80s' is a CGI program, and CGI programs are not available.\n",
               hc->raw_url);
    return -1;
}
