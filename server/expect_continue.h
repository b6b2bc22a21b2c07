// The interim "100 Continue" answer to a client that waits for it before sending its body.
#pragma once

struct httpd_conn;

// Sends "100 Continue" when an HTTP/1.1 client asked to wait for it before its body and none of
// the body has arrived yet. Never waits: a refused write sends nothing (the client then sends
// after its own pause). -1 when only part of the line went out: the connection must end, as no
// answer can follow a broken one.
int answer_expect_continue(httpd_conn* hc);
