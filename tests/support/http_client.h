// A raw HTTP client for wire tests: exact bytes out, responses read with their heads parsed.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct HttpResponse {
    bool complete = false; // a head was read, and the body it announced (or up to the close)
    int status = 0;
    std::string head; // status line and header lines, without the blank line
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header of that name (case ignored), "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// One connection to 127.0.0.1:port. Bytes received beyond one response stay buffered for the
// next, so pipelined answers can be read one after the other.
class HttpConnection {
  public:
    // rcvbuf > 0 sets the receive buffer before connecting, so the window starts small.
    explicit HttpConnection(int port = 80, int rcvbuf = 0);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(const std::string& bytes);
    void shutdown_write();

    // Reads one response. With body false (a HEAD request) nothing after the head is read.
    // Without a Content-Length the body runs to the close.
    HttpResponse read_response(bool body = true, int timeout_ms = 5000);
    // Everything up to the server's close (at most 64 MiB), buffered bytes first.
    std::string read_until_close(int timeout_ms = 5000);
    // Reads exactly n bytes (fewer on close or timeout).
    std::string read_exactly(size_t n, int timeout_ms = 5000);
    // True when the server closes within timeout_ms and no byte (buffered or new) comes first.
    bool closes_without_data(int timeout_ms = 5000);

  private:
    bool fill(int timeout_ms); // one receive into the buffer; false on close, error, timeout
    int fd_ = -1;
    bool closed_ = false;
    std::string pending_;
};

// One request on a new connection, one response.
HttpResponse http_exchange(const std::string& request, int port = 80);

// A request with a Host header ("local"), its extra header lines (each ending in CR LF).
std::string http_get(const std::string& url, const std::string& extra = "",
                     const std::string& method = "GET");
