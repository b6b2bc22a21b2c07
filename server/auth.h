// HTTP Basic authentication against per-directory password files.
#pragma once

struct httpd_conn;

// 1 granted, 0 no password file applies, -1 answered (401 or 403 in the reply buffer).
int authorize_request(httpd_conn* hc, const char* dir);
// The same three results for the single password file of dir (relative to the web root).
int check_password_file(httpd_conn* hc, const char* dir);
// Puts the 401 answer with a Basic challenge for realm into the reply buffer.
void send_auth_challenge(httpd_conn* hc, const char* realm);
// Decodes base64 text, skipping bytes outside the alphabet; stores at most size bytes (no
// terminator) and returns how many it stored.
int decode_base64(const char* text, unsigned char* out, int size);
