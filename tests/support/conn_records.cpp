#include "tests/support/conn_records.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <utility>

#include "server/connections.h"
#include "server/fdwatch.h"
#include "server/file_cache.h"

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

httpd_conn* new_reset_record(httpd_server* hs) {
    auto* hc = static_cast<httpd_conn*>(malloc(sizeof(httpd_conn)));
    if (hc == nullptr) abort();
    make_reset_record(hc, hs);
    return hc;
}

void free_reset_record(httpd_conn* hc) {
    if (hc == nullptr) return; // the fixture stopped before making it
    destroy_request_record(hc);
    free(hc);
}

void set_peer_v4(httpd_conn* hc, const char* text) {
    auto* sin = reinterpret_cast<struct sockaddr_in*>(hc->peer_addr);
    memset(hc->peer_addr, 0, sizeof hc->peer_addr);
    sin->sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, text, &sin->sin_addr), 1) << text;
}

void free_table_records(const struct timeval* now) {
    for (int i = 0; i < max_connections; ++i) {
        connect_entry* c = &connecttab[i];
        if (c->conn == nullptr) continue;
        if (c->state != CONN_FREE) fdwatch_remove(c->conn->socket_fd);
        if (c->conn->file_map != nullptr && c->conn->file_map != FILE_MAP_TAKEN_OVER)
            mmc_unmap(c->conn->file_map, &c->conn->file_stat, now);
        close_request_socket(c->conn);
        destroy_request_record(c->conn);
        free(c->conn);
    }
    free_connection_table();
}
