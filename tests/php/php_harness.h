// Drives the PHP bridge the way the request engine does: a hand-built connection record whose
// socket is one end of a socket pair, scripts in a temporary web root that is the working
// directory.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "server/conn_record.h"
#include "server/server_record.h"
#include "tests/support/working_tree.h"

// Starts the interpreter in this process on first use.
void ensure_interpreter();
bool interpreter_started();

// The interpreter reads its settings once per process. A case that needs a fresh one calls this
// first: when this process has started the interpreter already (all cases in one process), the
// case is run again alone in a new process and true is returned (the caller then returns).
bool rerun_alone();
#define REQUIRE_FRESH_INTERPRETER()                                                                \
    do {                                                                                           \
        if (rerun_alone()) return;                                                                 \
    } while (0)

// Runs child() in a forked process and returns what it wrote to the given descriptor; *status is
// the child's wait status. child must end with _exit or return its exit code.
std::string output_of_child(int (*child)(int out_fd, void* arg), void* arg, int* status);
void write_text(int fd, const std::string& text);

// A fresh temporary directory, made the working directory (the web root) for the test.
class WebRoot {
  public:
    WebRoot();
    const std::string& path() const { return path_; } // ends in '/'
    void write(const std::string& name, const std::string& content) const;
    bool exists(const std::string& name) const;

  private:
    WorkingTree tree_;
    std::string path_;
};

// One request to one script. Fields are set before run(); the record is built by run().
class FakeRequest {
  public:
    explicit FakeRequest(const WebRoot& root, const std::string& script);
    ~FakeRequest();
    FakeRequest(const FakeRequest&) = delete;
    FakeRequest& operator=(const FakeRequest&) = delete;

    int method = 1; // HTTP_GET
    std::string query, path_info, protocol = "HTTP/1.1";
    int http11 = 1;
    int persistent = 1;
    std::string host, referer, user_agent, accept, accept_language, accept_encoding, cookie,
        content_type, authorization, remote_user;
    int64_t content_length = -1;
    std::string body;       // placed in the read buffer behind a head
    int64_t buffered = -1;  // body bytes in the read buffer (-1: all of it)
    int send_buffer = 0;    // SO_SNDBUF of the bridge's end when set
    int receive_buffer = 0; // SO_RCVBUF of the client's end when set

    // Calls bridge_request; the first call builds the record and the socket pair.
    void run(int show_source = 0);
    // Puts the rest of the body into the read buffer, as the server does before calling again.
    void complete_body();
    // Everything the client end receives: what the bridge sent directly, then the held-back
    // output handed to reply_buf (delivered by this harness as the server's writer would).
    std::string response();
    // Only what arrived on the socket (reads sent_bytes bytes).
    std::string received_directly();
    // Fills the bridge's side of the socket until it takes nothing more; the filler is skipped
    // by the readers below.
    void fill_socket();
    void close_client();

    httpd_conn hc{};
    httpd_server server{};
    int bridge_fd = -1;
    int client_fd = -1;

  private:
    char* text(const std::string& s);
    void build();
    std::deque<std::string> pool_;
    std::vector<char> recv_;
    std::string head_;
    bool built_ = false;
    size_t filled_ = 0;
};

// Splits a response into head lines (without line ends) and the body.
struct ParsedResponse {
    std::vector<std::string> head;
    std::string body;
    bool complete = false; // an empty line ended the head
};
ParsedResponse parse_response(const std::string& raw);
