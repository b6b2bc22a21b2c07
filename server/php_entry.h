// The request engine's way into the PHP bridge.
#pragma once

struct httpd_conn;

// Runs the script named by file_path, or shows its highlighted source when show_source is set.
// 0 when the bridge has the request, -1 when an error answer is in the reply buffer.
int bridge_request(httpd_conn* hc, int show_source);
