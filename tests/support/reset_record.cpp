// Kept apart from the rest of conn_records.cpp, which uses GoogleTest: the fuzz targets link
// this file too.
#include <cstring>
#include <utility>

#include "tests/support/conn_records.h"

void make_reset_record(httpd_conn* hc, httpd_server* hs) {
    memset(hc, 0, sizeof *hc);
    hc->server = hs;
    hc->socket_fd = -1;
    // The sizes accept_connection first asks for; the 200-byte minimum sizes the rest.
    grow_string(&hc->recv_buf, &hc->recv_cap, 500);
    grow_string(&hc->normalized_url, &hc->normalized_url_cap, 1);
    grow_string(&hc->request_path, &hc->request_path_cap, 1);
    for (auto [text, cap] : {std::pair{&hc->file_path, &hc->file_path_cap},
                             {&hc->content_encodings, &hc->content_encodings_cap},
                             {&hc->path_info, &hc->path_info_cap},
                             {&hc->url_query, &hc->url_query_cap},
                             {&hc->accept_hdr, &hc->accept_hdr_cap},
                             {&hc->accept_encoding_hdr, &hc->accept_encoding_hdr_cap},
                             {&hc->url_host, &hc->url_host_cap},
                             {&hc->vhost_dir, &hc->vhost_dir_cap},
                             {&hc->remote_user, &hc->remote_user_cap}})
        grow_string(text, cap, 0);
    grow_string(&hc->reply_buf, &hc->reply_cap, 350);
    hc->buffers_ready = 1;
    reset_request(hc, 0);
}
