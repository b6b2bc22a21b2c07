/*
 * Builds a connection record around one end of a Unix socket pair, passes it to bridge_request and
 * reads the answer from the other end. The first run() turns the public request fields into
 * strings the record points to, then starts the interpreter if need be. Afterwards response()
 * joins what was sent directly with what the record still holds back, and closes the bridge's end
 * on the way. The interpreter belongs to the whole process and is tracked by one flag, so a case
 * that needs a fresh one is executed again in a new process.
 */
#include "tests/php/php_harness.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "php_bridge/bridge.h"
#include "server/spill_file.h"

namespace {

// Set once bridge_init() has returned and not cleared afterwards, so a process starts the
// interpreter at most once. Forked children inherit the value.
bool started = false;
char empty_text[1] = "";

// Returns only at end of file, so every copy of the writing end must be closed first, those in
// forked children included. A read error other than an interrupt also ends it and keeps what came
// so far.
std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// The interpreter started by a test is stopped when the tests of the process are done.
class StopInterpreter : public ::testing::Environment {
  public:
    void TearDown() override {
        if (started) bridge_shutdown();
    }
};
// Registered during static initialisation, before the tests run; googletest owns the object and
// deletes it.
const ::testing::Environment* const stop_interpreter =
    ::testing::AddGlobalTestEnvironment(new StopInterpreter);

} // namespace

void ensure_interpreter() {
    if (started) return;
    // A client that has gone must show as a failed write, as in the server.
    signal(SIGPIPE, SIG_IGN);
    bridge_init();
    started = true;
}

bool interpreter_started() {
    return started;
}

bool rerun_alone() {
    // This also ends the recursion: the new process begins with the flag false, so the case goes
    // on there instead of forking again.
    if (!started) return false;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // For the test QueryReachesGet of suite RequestData this gives
    // --gtest_filter=RequestData.QueryReachesGet.
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // Replacing the process image gives fresh statics and no interpreter, which fork alone
        // would not. If exec fails, exit code 127 makes the expectation below fail.
        execl("/proc/self/exe", "php_tests", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "rerun alone: " << status;
    return true;
}

// Repeats write() because a pipe may take only part of the text. An error ends it without a
// report, so the reader sees a shorter text.
void write_text(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

std::string output_of_child(int (*child)(int out_fd, void* arg), void* arg, int* status) {
    int p[2];
    if (pipe(p) != 0) return "";
    // Pending output is flushed before fork, so the child has no copy of it to print a second
    // time.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        _exit(child(p[1], arg));
    }
    // While the parent holds a write end, read_all would never see end of file.
    close(p[1]);
    // The pipe is drained before waitpid; a child that writes more than the pipe holds would
    // otherwise block while the parent waits for it.
    std::string out = read_all(p[0]);
    close(p[0]);
    waitpid(pid, status, 0);
    return out;
}

// tree_ is declared before path_ and so is constructed first. The added slash lets file names be
// appended directly.
WebRoot::WebRoot() : path_(tree_.path() + "/") {
    EXPECT_TRUE(tree_.enter());
}

void WebRoot::write(const std::string& name, const std::string& content) const {
    tree_.write(name, content);
}

bool WebRoot::exists(const std::string& name) const {
    struct stat st;
    return stat((path_ + name).c_str(), &st) == 0;
}

FakeRequest::FakeRequest(const WebRoot& root, const std::string& script) {
    server.port = 8080;
    server.cwd = text(root.path());
    // The record points into this object, so the object must stay where it is; its copy operations
    // are deleted.
    hc.server = &server;
    hc.file_path = text(script);
    hc.request_path = text(script);
}

FakeRequest::~FakeRequest() {
    if (bridge_fd >= 0) close(bridge_fd);
    if (client_fd >= 0) close(client_fd);
    release_reply_spill(&hc);
    free(hc.reply_buf);
}

// The pointer stays valid for the life of the request: push_back on a deque leaves references to
// existing elements intact. In a vector, growth would move short strings along with their
// characters.
char* FakeRequest::text(const std::string& s) {
    pool_.push_back(s);
    return &pool_.back()[0];
}

void FakeRequest::build() {
    built_ = true;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    bridge_fd = sv[0];
    client_fd = sv[1];
    if (send_buffer > 0)
        setsockopt(bridge_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    if (receive_buffer > 0)
        setsockopt(client_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // Nothing reads the client's end while bridge_request runs, so a blocking write to a full
    // socket would hang the test.
    fcntl(bridge_fd, F_SETFL, fcntl(bridge_fd, F_GETFL) | O_NONBLOCK);

    auto* peer = reinterpret_cast<struct sockaddr_in*>(hc.peer_addr);
    peer->sin_family = AF_INET;
    peer->sin_port = htons(40000);
    peer->sin_addr.s_addr = htonl(0xC0A80107); // 192.168.1.7

    hc.socket_fd = bridge_fd;
    hc.method_code = method;
    hc.http11 = http11;
    hc.send_head = 1; // a request with a protocol word: its answer has a head
    hc.persistent = persistent;
    hc.protocol_text = text(protocol);
    hc.url_query = text(query);
    hc.path_info = text(path_info);
    hc.host_hdr = text(host);
    hc.referer_hdr = text(referer);
    hc.user_agent_hdr = text(user_agent);
    hc.accept_hdr = text(accept);
    hc.accept_language_hdr = text(accept_language);
    hc.accept_encoding_hdr = text(accept_encoding);
    hc.cookie_hdr = text(cookie);
    hc.content_type_hdr = text(content_type);
    hc.authorization_hdr = text(authorization);
    hc.remote_user = text(remote_user);
    // The script dir/vars.php gives /dir/vars.php; the query is not part of it.
    hc.raw_url = text("/" + std::string(hc.request_path));
    hc.content_length_hdr = content_length;
    for (char** p :
         {&hc.normalized_url, &hc.content_encodings, &hc.url_host, &hc.vhost_dir, &hc.vhost_name})
        *p = empty_text;

    // The body sits behind a head in the read buffer, as the reader leaves it.
    head_ = "POST /x HTTP/1.1\r\n\r\n";
    // With the body 0123456789 and buffered = 4, the 20-byte head is followed by 0123, so recv_len
    // is 24 and scan_pos is 20. buffered must not exceed the body size.
    size_t in_buffer = buffered < 0 ? body.size() : static_cast<size_t>(buffered);
    recv_.assign(head_.begin(), head_.end());
    recv_.insert(recv_.end(), body.begin(), body.begin() + static_cast<long>(in_buffer));
    // The terminating zero byte is not counted in recv_len.
    recv_.push_back('\0');
    hc.recv_buf = recv_.data();
    hc.recv_len = static_cast<int>(recv_.size() - 1);
    hc.scan_pos = static_cast<int>(head_.size());
}

void FakeRequest::run(int show_source) {
    // Later runs reuse the record, so public fields changed after the first run no longer reach
    // it.
    if (!built_) build();
    ensure_interpreter();
    EXPECT_EQ(bridge_request(&hc, show_source), 0);
}

void FakeRequest::complete_body() {
    // Refilling the vector may move its storage, so recv_buf is set again. scan_pos stays as the
    // last run left it.
    recv_.assign(head_.begin(), head_.end());
    recv_.insert(recv_.end(), body.begin(), body.end());
    recv_.push_back('\0');
    hc.recv_buf = recv_.data();
    hc.recv_len = static_cast<int>(recv_.size() - 1);
    hc.body_pending = 0;
}

std::string FakeRequest::received_directly() {
    std::string out;
    char buf[65536];
    // Filler from fill_socket() went into the stream first, so it has to be read off before the
    // answer.
    while (filled_ > 0) {
        ssize_t n = read(client_fd, buf, filled_ < sizeof buf ? filled_ : sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled_ -= static_cast<size_t>(n);
    }
    // The bridge's end is still open, so reading past sent_bytes would block. The count is not
    // reduced here; a second call would wait for the same bytes again.
    while (static_cast<int64_t>(out.size()) < hc.sent_bytes) {
        size_t want = static_cast<size_t>(hc.sent_bytes - static_cast<int64_t>(out.size()));
        ssize_t n = read(client_fd, buf, want < sizeof buf ? want : sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string FakeRequest::response() {
    std::string out = received_directly();
    // The reader only stops at end of file, so the bridge's end is closed once the held-back
    // output has been written after what went out directly.
    int fd = bridge_fd;
    // Ownership moves to the local descriptor, so the destructor does not close it a second time.
    bridge_fd = -1;
    if (hc.reply_buf != nullptr && holds_reply(&hc)) {
        // The writer below must wait for room in the socket instead of failing when it is full.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        std::string held(hc.reply_buf, static_cast<size_t>(hc.reply_len));
        // Then the part held in the spill file, which the server sends after the buffer.
        for (int64_t at = hc.reply_spill_pos; at < hc.reply_spill_end;) {
            char buf[65536];
            ssize_t n = pread(hc.reply_spill_fd, buf, sizeof buf, at);
            if (n <= 0) break;
            held.append(buf, static_cast<size_t>(n));
            at += n;
        }
        // One process writes while the other reads; a single process would block once the held
        // output exceeded the socket's buffers.
        pid_t pid = fork();
        if (pid == 0) {
            close(client_fd);
            size_t off = 0;
            while (off < held.size()) {
                ssize_t n = write(fd, held.data() + off, held.size() - off);
                if (n <= 0) _exit(1);
                off += static_cast<size_t>(n);
            }
            _exit(0);
        }
        // With the parent's copy closed, end of file arrives when the child exits.
        close(fd);
        out += read_all(client_fd);
        int status = 0;
        waitpid(pid, &status, 0);
    } else {
        close(fd);
        out += read_all(client_fd);
    }
    return out;
}

void FakeRequest::fill_socket() {
    if (!built_) build();
    std::string chunk(4096, 'f');
    // Ends when the non-blocking socket refuses more; the bytes taken are counted so that
    // received_directly() can skip them.
    for (;;) {
        ssize_t n = send(bridge_fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) break;
        filled_ += static_cast<size_t>(n);
    }
}

void FakeRequest::close_client() {
    if (!built_) build();
    close(client_fd);
    client_fd = -1;
}

// Two header lines, an empty line and then hi give two head entries, the body hi and complete =
// true. Without an empty line the finished lines are kept, the body stays empty and complete stays
// false.
ParsedResponse parse_response(const std::string& raw) {
    ParsedResponse r;
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) break;
        if (eol == pos) {
            r.complete = true;
            r.body = raw.substr(pos + 2);
            return r;
        }
        r.head.push_back(raw.substr(pos, eol - pos));
        pos = eol + 2;
    }
    return r;
}
