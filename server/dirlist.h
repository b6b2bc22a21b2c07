// Directory listings.
#pragma once

struct httpd_conn;

// 0 when the listing is under way (or a HEAD head is in the reply buffer), -1 when an error
// answer is in the reply buffer.
int send_directory_listing(httpd_conn* hc);
