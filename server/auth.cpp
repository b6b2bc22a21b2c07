// HTTP Basic authentication against per-directory password files.
#include "server/auth.h"

#include <cerrno>
#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "server/address.h"
#include "server/conn_record.h"
#include "server/request_parse.h"
#include "server/response.h"
#include "server/server_record.h"
#include "server/text.h"

namespace {

const char password_file_name[] = ".htpasswd";
const char basic_prefix[] = "Basic ";
const char challenge_prefix[] = "WWW-Authenticate: Basic realm=\"";

// Credentials and password-file lines are both handled in pieces of at most this many bytes.
const int text_limit = 499;
const size_t longest_password = 256;

struct base64_table {
    signed char value[256];
};

constexpr base64_table make_base64_values() {
    base64_table t{};
    for (int i = 0; i < 256; ++i)
        t.value[i] = -1;
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        t.value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
}

constexpr base64_table base64_values = make_base64_values();

char* password_file_path = nullptr;
int password_file_path_cap = 0;

// The last success. Seconds of modification time alone would keep a revoked password valid
// after a rewrite within the same second, or after a file swapped in with a copied time, so the
// file's identity and change time are kept too: any write, rename or chmod changes them.
int auth_cache_filled = 0;
char* auth_cache_path = nullptr;
int auth_cache_path_cap = 0;
time_t auth_cache_mtime = 0;
struct file_identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    long mtime_nsec;
    struct timespec ctime;
};
file_identity auth_cache_identity;
char* auth_cache_user = nullptr;
int auth_cache_user_cap = 0;
char* auth_cache_hash = nullptr;
int auth_cache_hash_cap = 0;

char* challenge_header = nullptr;
int challenge_header_cap = 0;

file_identity identity_of(const struct stat& st) {
    file_identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime_nsec = st.st_mtim.tv_nsec;
    id.ctime = st.st_ctim;
    return id;
}

bool same_identity(const file_identity& a, const file_identity& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_nsec == b.mtime_nsec &&
           a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

// A line whose hash form crypt(3) does not know denies its user for ever: that is said once per
// version of its file (the last few files are remembered by identity).
constexpr int reported_files_kept = 8;
file_identity reported_files[reported_files_kept];
int reported_count = 0;
int reported_next = 0;

void report_unknown_hash_form(const struct stat& st, const char* user) {
    const file_identity id = identity_of(st);
    for (int i = 0; i < reported_count; ++i)
        if (same_identity(reported_files[i], id)) return;
    reported_files[reported_next] = id;
    reported_next = (reported_next + 1) % reported_files_kept;
    if (reported_count < reported_files_kept) ++reported_count;
    syslog(LOG_ERR, "auth file %.80s: the hash form of user '%.80s' is not supported",
           password_file_path, user);
}

void copy_into(char** str, int* cap, const char* text) {
    copy_text(str, cap, text, text_length(text));
}

// Compares a crypt(3) result with the stored hash without stopping at the first difference, so
// the time taken tells nothing about how much of the hash a guess got right.
bool hash_matches(const char* computed, const char* stored) {
    if (computed == nullptr) return false;
    size_t len = strlen(computed);
    if (len != strlen(stored)) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < len; ++i)
        diff |= static_cast<unsigned char>(computed[i] ^ stored[i]);
    return diff == 0;
}

// The decoded credentials hold a password in clear; they leave no copy on the stack.
struct CredentialBuffer {
    unsigned char bytes[text_limit + 1];
    ~CredentialBuffer() { explicit_bzero(bytes, sizeof bytes); }
};

struct FileHolder {
    FILE* fp;
    ~FileHolder() { close(); }
    void close() {
        if (fp != nullptr) fclose(fp);
        fp = nullptr;
    }
};

// Opened without waiting, and only as a regular file: a FIFO put there must not hold up the loop.
FILE* open_password_file(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    FILE* fp = fdopen(fd, "r");
    if (fp == nullptr) {
        const int saved_errno = errno;
        close(fd);
        errno = saved_errno;
    }
    return fp;
}

void grant(httpd_conn* hc, const char* user) {
    copy_into(&hc->remote_user, &hc->remote_user_cap, user);
}

} // namespace

int authorize_request(httpd_conn* hc, const char* dir) {
    if (hc->server->globalpasswd) {
        const char* top = hc->server->vhost && hc->vhost_dir[0] != '\0' ? hc->vhost_dir : ".";
        int r = check_password_file(hc, top);
        if (r != 0) return r;
    }
    return check_password_file(hc, dir);
}

int check_password_file(httpd_conn* hc, const char* dir) {
    // Asked on every request: copied together rather than formatted.
    const size_t dir_len = strlen(dir);
    grow_string(&password_file_path, &password_file_path_cap,
                static_cast<int>(dir_len + 1 + sizeof password_file_name - 1));
    memcpy(password_file_path, dir, dir_len);
    password_file_path[dir_len] = '/';
    memcpy(password_file_path + dir_len + 1, password_file_name, sizeof password_file_name);
    struct stat st;
    if (stat(password_file_path, &st) != 0) return 0;

    if (strncmp(hc->authorization_hdr, basic_prefix, sizeof basic_prefix - 1) != 0) {
        send_auth_challenge(hc, dir);
        return -1;
    }
    CredentialBuffer credentials;
    int n = decode_base64(hc->authorization_hdr + sizeof basic_prefix - 1, credentials.bytes,
                          text_limit);
    credentials.bytes[n] = '\0';
    char* user = reinterpret_cast<char*>(credentials.bytes);
    char* colon = strchr(user, ':');
    if (colon == nullptr) {
        send_auth_challenge(hc, dir);
        return -1;
    }
    *colon = '\0';
    const char* password = colon + 1;
    // One crypt() of a long password holds up the whole server for a millisecond or more; no
    // real password is that long.
    if (strlen(password) > longest_password) {
        send_auth_challenge(hc, dir);
        return -1;
    }

    if (auth_cache_filled && strcmp(auth_cache_path, password_file_path) == 0 &&
        auth_cache_mtime == st.st_mtime && same_identity(auth_cache_identity, identity_of(st)) &&
        strcmp(auth_cache_user, user) == 0) {
        if (hash_matches(crypt(password, auth_cache_hash), auth_cache_hash)) {
            grant(hc, user);
            return 1;
        }
        send_auth_challenge(hc, dir);
        return -1;
    }

    FileHolder file = {open_password_file(password_file_path)};
    if (file.fp == nullptr) {
        int saved_errno = errno;
        const char* client = address_to_string(reinterpret_cast<const sockaddr*>(hc->peer_addr));
        errno = saved_errno;
        syslog(LOG_ERR, "%.80s auth file %.80s could not be opened - %m", client,
               password_file_path);
        send_error(hc, 403, forbidden_title, "",
                   "The requested URL '%.80s' is protected by an authentication file, but the "
                   "authentication file cannot be opened.\n",
                   hc->raw_url);
        return -1;
    }

    char line[text_limit + 1];
    while (fgets(line, sizeof line, file.fp) != nullptr) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
        if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
        char* sep = strchr(line, ':');
        if (sep == nullptr) continue;
        *sep = '\0';
        if (strcmp(line, user) != 0) continue;

        // Only the first line for a name counts.
        file.close();
        const char* hash = sep + 1;
        const char* computed = crypt(password, hash);
        // crypt(3) fails with a text that begins with '*', which no hash it makes does.
        if (computed == nullptr || computed[0] == '*') report_unknown_hash_form(st, user);
        if (!hash_matches(computed, hash)) {
            send_auth_challenge(hc, dir);
            return -1;
        }
        grant(hc, user);
        copy_into(&auth_cache_path, &auth_cache_path_cap, password_file_path);
        auth_cache_mtime = st.st_mtime;
        auth_cache_identity = identity_of(st);
        copy_into(&auth_cache_user, &auth_cache_user_cap, user);
        copy_into(&auth_cache_hash, &auth_cache_hash_cap, hash);
        auth_cache_filled = 1;
        return 1;
    }
    file.close();
    send_auth_challenge(hc, dir);
    return -1;
}

void send_auth_challenge(httpd_conn* hc, const char* realm) {
    size_t realm_len = strlen(realm);
    grow_string(&challenge_header, &challenge_header_cap, static_cast<int>(realm_len + 35));
    snprintf(challenge_header, static_cast<size_t>(challenge_header_cap) + 1, "%s%s\"\r\n",
             challenge_prefix, realm);
    send_error(hc, 401, unauthorized_title, challenge_header, unauthorized_text, hc->raw_url);
    // The client may still be sending its body; read it away so the answer is not lost in a
    // reset.
    if (hc->method_code == HTTP_POST) hc->linger_on_close = 1;
}

int decode_base64(const char* text, unsigned char* out, int size) {
    int stored = 0;
    int phase = 0;
    int prev = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        int d = base64_values.value[*p];
        if (d == -1) continue;
        int byte = -1;
        switch (phase) {
        case 0:
            break;
        case 1:
            byte = (prev << 2) | (d >> 4);
            break;
        case 2:
            byte = ((prev & 0xf) << 4) | (d >> 2);
            break;
        default:
            byte = ((prev & 0x3) << 6) | d;
            break;
        }
        if (byte >= 0 && stored < size) out[stored++] = static_cast<unsigned char>(byte);
        prev = d;
        phase = (phase + 1) & 3;
    }
    return stored;
}
