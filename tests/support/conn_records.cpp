/*
 * Creates and frees connection records for tests, either singly on the heap or all those left in
 * the connection table.
 */
#include "tests/support/conn_records.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "server/connections.h"
#include "server/fdwatch.h"
#include "server/file_cache.h"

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
    // Clearing the whole address first leaves the port and padding zero.
    memset(hc->peer_addr, 0, sizeof hc->peer_addr);
    sin->sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, text, &sin->sin_addr), 1) << text;
}

void free_table_records(const struct timeval* now) {
    for (int i = 0; i < max_connections; ++i) {
        connect_entry* c = &connecttab[i];
        if (c->conn == nullptr) continue;
        // The descriptor leaves the watch set before its socket is closed, and the record is freed
        // last because the steps before it read its fields.
        if (c->state != CONN_FREE) fdwatch_remove(c->conn->socket_fd);
        // FILE_MAP_TAKEN_OVER is a marker and not a mapping, so it must not reach mmc_unmap.
        if (c->conn->file_map != nullptr && c->conn->file_map != FILE_MAP_TAKEN_OVER)
            mmc_unmap(c->conn->file_map, &c->conn->file_stat, now);
        close_request_socket(c->conn);
        destroy_request_record(c->conn);
        free(c->conn);
    }
    free_connection_table();
}
