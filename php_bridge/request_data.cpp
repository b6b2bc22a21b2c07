// What a running script gets from its request: the body, the cookies and the server variables.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "php_bridge/bridge.h"
#include "php_bridge/bridge_internal.h"
#include "server/address.h"
#include "server/conn_record.h"
#include "server/options.h"
#include "server/path_map.h"
#include "server/server_record.h"

#include <main/php_variables.h>

namespace {

// "/" followed by the whole value, however long.
void register_with_slash(const char* name, const char* value, zval* array) {
    size_t len = strlen(value);
    char* text = static_cast<char*>(emalloc(len + 2));
    text[0] = '/';
    memcpy(text + 1, value, len + 1);
    php_register_variable(name, text, array);
    efree(text);
}

void register_if_set(const char* name, const char* value, zval* array) {
    if (value[0] != '\0') php_register_variable(name, value, array);
}

} // namespace

size_t bridge_read_post(char* buffer, size_t count) {
    if (!bridge_state.serving || bridge_state.post_remaining == 0) return 0;
    httpd_conn* hc = bridge_state.current_conn;
    // The script of a body over the limit runs without it, whatever came with the head.
    if (bridge_body_over_limit(hc)) return 0;
    uint64_t n = count < bridge_state.post_remaining ? count : bridge_state.post_remaining;
    // A length the body does not reach (a negative Content-Length) ends where the data ends.
    int64_t received = static_cast<int64_t>(hc->recv_len) - hc->scan_pos;
    if (received < 0) received = 0;
    if (n > static_cast<uint64_t>(received)) n = static_cast<uint64_t>(received);
    memcpy(buffer, hc->recv_buf + hc->scan_pos, n);
    bridge_state.post_remaining -= n;
    hc->scan_pos += static_cast<int>(n);
    return n;
}

char* bridge_read_cookies() {
    return bridge_state.serving ? bridge_state.current_conn->cookie_hdr : nullptr;
}

void bridge_register_variables(zval* array) {
    if (!bridge_state.serving) return;
    httpd_conn* hc = bridge_state.current_conn;
    const sapi_request_info& ri = SG(request_info);

    // Both name the script that runs: for "/sub/" that is "/sub/index.php", not the directory.
    register_with_slash("PHP_SELF", script_url_path(hc), array);
    php_register_variable("SERVER_SOFTWARE", SERVER_SOFTWARE, array);
    php_register_variable("GATEWAY_INTERFACE", "CGI/1.1", array);
    php_register_variable("REQUEST_METHOD", ri.request_method, array);
    php_register_variable("REQUEST_URI", ri.request_uri, array);
    php_register_variable("PATH_TRANSLATED", ri.path_translated, array);
    php_register_variable("SERVER_PROTOCOL", hc->http11 ? "HTTP/1.1" : "HTTP/1.0", array);
    const char* peer = address_to_string(reinterpret_cast<const struct sockaddr*>(hc->peer_addr));
    php_register_variable("REMOTE_ADDR", peer, array);
    php_register_variable("REMOTE_HOST", peer, array);
    char number[32];
    snprintf(number, sizeof number, "%d", hc->server->port);
    php_register_variable("SERVER_PORT", number, array);
    register_with_slash("PATH_INFO", hc->path_info, array);
    register_with_slash("SCRIPT_NAME", script_url_path(hc), array);
    register_if_set("QUERY_STRING", hc->url_query, array);
    register_if_set("HTTP_HOST", hc->host_hdr, array);
    register_if_set("HTTP_REFERER", hc->referer_hdr, array);
    register_if_set("HTTP_USER_AGENT", hc->user_agent_hdr, array);
    register_if_set("HTTP_ACCEPT", hc->accept_hdr, array);
    register_if_set("HTTP_ACCEPT_LANGUAGE", hc->accept_language_hdr, array);
    register_if_set("HTTP_ACCEPT_ENCODING", hc->accept_encoding_hdr, array);
    register_if_set("HTTP_COOKIE", hc->cookie_hdr, array);
    register_if_set("CONTENT_TYPE", hc->content_type_hdr, array);
    register_if_set("REMOTE_USER", hc->remote_user, array);
    // The protocol word as received replaces the one registered above.
    register_if_set("SERVER_PROTOCOL", hc->protocol_text, array);
    if (hc->content_length_hdr != -1) {
        snprintf(number, sizeof number, "%" PRId64, hc->content_length_hdr);
        php_register_variable("CONTENT_LENGTH", number, array);
    }
    if (hc->authorization_hdr[0] != '\0') php_register_variable("AUTH_TYPE", "Basic", array);
}
