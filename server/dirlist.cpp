// Stand-in until directory listings are written: the request is answered 501.
#include "server/dirlist.h"

#include "server/conn_record.h"
#include "server/response.h"

int send_directory_listing(httpd_conn* hc) {
    send_error(hc, 501, not_implemented_title, "",
               "The requested URL '%.80s' is a directory without an index file, and directory "
               "listings are not available.\n",
               hc->raw_url);
    return -1;
}
