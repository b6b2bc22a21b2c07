// Stand-in until Basic authentication is built: a directory guarded by a password file is
// refused rather than served unguarded.
#include "server/auth.h"

#include <string>
#include <sys/stat.h>

#include "server/conn_record.h"
#include "server/response.h"

int authorize_request(httpd_conn* hc, const char* dir) {
    std::string path = std::string(dir) + "/.htpasswd";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    send_error(hc, 403, forbidden_title, "",
               "The requested URL '%.80s' is password protected, and password checking is not "
               "available.\n",
               hc->raw_url);
    return -1;
}
