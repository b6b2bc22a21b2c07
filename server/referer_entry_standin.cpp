// Stand-in until the referer check is built: every referer is allowed.
#include "server/referer_entry.h"

int enforce_local_referer(httpd_conn*) {
    return 1;
}
