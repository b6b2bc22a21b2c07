// Request dispatch: the checks between a parsed request and its answer, in their fixed order.
#include "server/dispatch.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include "server/access_log.h"
#include "server/address.h"
#include "server/auth.h"
#include "server/cgi.h"
#include "server/conn_record.h"
#include "server/dirlist.h"
#include "server/file_cache.h"
#include "server/match.h"
#include "server/mime_types.h"
#include "server/path_map.h"
#include "server/request_parse.h"
#include "server/response.h"
#include "server/script_engine.h"
#include "server/server_record.h"
#include "server/signals.h"
#include "server/text.h"

namespace {

const char* const index_file_names[] = {"index.php", "index.html", "index.htm", "Default.htm",
                                        "index.cgi"};

const char no_engine_text[] =
    "The requested URL '%.80s' is a script, and no script engine runs in this process.\n";

const char nocache_prefix[] = "/nocache/";
const char nocache_headers[] =
    "Expires: Thu, 19 Nov 1981 08:52:00 GMT\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, post-check=0, pre-check=0\r\n"
    "Pragma: no-cache\r\n";

const char password_file_name[] = ".htpasswd";

// Kept from request to request so that a request usually allocates nothing here.
char* index_path = nullptr;
int index_path_cap = 0;
char* auth_directory = nullptr;
int auth_directory_cap = 0;

enum refusal_kind {
    REFUSE_UNREADABLE_FILE = 0,
    REFUSE_UNREADABLE_INDEX,
    REFUSE_INDEXING_DISABLED,
    REFUSE_PASSWORD_FILE,
    REFUSE_EXECUTABLE,
    REFUSE_PATH_INFO,
    REFUSE_NOT_REGULAR,
    REFUSE_CGI_NOT_EXECUTABLE,
    REFUSE_SETTINGS_FILE,
};

struct refusal {
    int priority;
    const char* log_line; // client address text, then raw_url
    const char* form;     // raw_url
};

const refusal refusal_table[] = {
    {LOG_INFO, "%.80s URL \"%.80s\" resolves to a non world-readable file",
     "The requested URL '%.80s' resolves to a file that is not world-readable.\n"},
    {LOG_INFO, "%.80s URL \"%.80s\" resolves to a non-world-readable index file",
     "The requested URL '%.80s' resolves to an index file that is not world-readable.\n"},
    {LOG_INFO, "%.80s URL \"%.80s\" tried to index a directory with indexing disabled",
     "The requested URL '%.80s' resolves to a directory that has indexing disabled.\n"},
    {LOG_NOTICE, "%.80s URL \"%.80s\" tried to retrieve an auth file",
     "The requested URL '%.80s' is an authorization file, retrieving it is not permitted.\n"},
    {LOG_NOTICE, "%.80s URL \"%.80s\" is executable but isn't CGI",
     "The requested URL '%.80s' resolves to a file which is marked executable but is not a CGI "
     "file; retrieving it is forbidden.\n"},
    {LOG_INFO, "%.80s URL \"%.80s\" has pathinfo but isn't CGI",
     "The requested URL '%.80s' resolves to a file plus CGI-style pathinfo, but the file is not "
     "a valid CGI file.\n"},
    {LOG_INFO, "%.80s URL \"%.80s\" resolves to a file that is not a regular file",
     "The requested URL '%.80s' resolves to a file that is not a regular file; retrieving it is "
     "forbidden.\n"},
    {LOG_NOTICE, "%.80s URL \"%.80s\" is a CGI program that others may not execute",
     "The requested URL '%.80s' resolves to a CGI program that is not executable; retrieving it "
     "is forbidden.\n"},
    {LOG_NOTICE, "%.80s URL \"%.80s\" tried to retrieve the PHP settings file",
     "The requested URL '%.80s' is a settings file, retrieving it is not permitted.\n"},
};

int answer(httpd_conn* hc, int status, const char* title, const char* form) {
    send_error(hc, status, title, "", form, hc->raw_url);
    return -1;
}

int refuse(httpd_conn* hc, refusal_kind kind) {
    const refusal& r = refusal_table[kind];
    const char* client = address_to_string(reinterpret_cast<const struct sockaddr*>(hc->peer_addr));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The lines are the table's constants, each with two "%.80s".
    syslog(r.priority, r.log_line, client, hc->raw_url);
#pragma GCC diagnostic pop
    send_error(hc, 403, forbidden_title, "", r.form, hc->raw_url);
    return -1;
}

bool others_may_access(mode_t mode) {
    return (mode & (S_IROTH | S_IXOTH)) != 0;
}

// index_path for the directory dir and one index name; the web root's own index files are
// named bare, without "./".
void build_index_path(const char* dir, const char* name) {
    size_t dir_len = strlen(dir);
    size_t name_len = strlen(name);
    bool has_slash = dir_len > 0 && dir[dir_len - 1] == '/';
    size_t prefix_len = dir_len + (has_slash ? 0 : 1);
    bool web_root = (dir_len == 1 && dir[0] == '.') || (dir_len == 2 && dir[0] == '.' && has_slash);
    if (web_root) {
        copy_text(&index_path, &index_path_cap, name, static_cast<int>(name_len));
        return;
    }
    grow_string(&index_path, &index_path_cap, static_cast<int>(prefix_len + name_len));
    memcpy(index_path, dir, dir_len);
    if (!has_slash) index_path[dir_len] = '/';
    memcpy(index_path + prefix_len, name, name_len + 1);
}

int check_real_location(httpd_conn* hc, const char* path, bool directory);

// A directory: its redirect, its index file or its listing. Sets *index_taken, and returns 0, when
// file_path and file_stat now describe an index file that is to be served like a requested file;
// otherwise returns the request's result.
int serve_directory(httpd_conn* hc, bool* index_taken) {
    *index_taken = false;
    if (hc->path_info[0] != '\0') return answer(hc, 404, not_found_title, not_found_text);
    size_t url_len = strlen(hc->normalized_url);
    if (url_len == 0 || hc->normalized_url[url_len - 1] != '/') {
        send_directory_redirect(hc);
        return -1;
    }

    bool found = false;
    for (const char* name : index_file_names) {
        build_index_path(hc->file_path, name);
        // A failed stat must leave the directory's data for the listing decision below.
        struct stat st;
        if (stat(index_path, &st) == 0) {
            hc->file_stat = st;
            found = true;
            break;
        }
    }

    if (found) {
        char* rest = nullptr;
        const char* resolved = resolve_symlinks(index_path, &rest, hc->server->skip_symlink_check);
        if (resolved == nullptr || (rest != nullptr && rest[0] != '\0'))
            return answer(hc, 500, internal_error_title, internal_error_text);
        copy_text(&hc->file_path, &hc->file_path_cap, resolved, text_length(resolved));
        // The index file is confined as a requested file is.
        if (confine_walked_path(hc->file_path, hc->server->cwd) != 0) {
            refuse_outside_tree(hc);
            return -1;
        }
        if (!others_may_access(hc->file_stat.st_mode)) return refuse(hc, REFUSE_UNREADABLE_INDEX);
        *index_taken = true;
        return 0;
    }

    if (!(hc->file_stat.st_mode & S_IROTH)) return refuse(hc, REFUSE_INDEXING_DISABLED);
    if (authorize_request(hc, hc->file_path) == -1) return -1;
    if (check_real_location(hc, hc->file_path, true) != 0) return -1;
    if (enforce_local_referer(hc) == 0) return -1;
    return send_directory_listing(hc);
}

bool is_password_file(const char* path, size_t len) {
    constexpr size_t name_len = sizeof password_file_name - 1;
    if (len == name_len) return memcmp(path, password_file_name, name_len) == 0;
    return len > name_len && memcmp(path + len - name_len, password_file_name, name_len) == 0 &&
           path[len - name_len - 1] == '/';
}

// The directory whose password file guards file_path, of length len.
void set_auth_directory(const char* path, size_t len) {
    const char* last_slash = static_cast<const char*>(memrchr(path, '/', len));
    if (last_slash == nullptr)
        copy_text(&auth_directory, &auth_directory_cap, ".", 1);
    else
        copy_text(&auth_directory, &auth_directory_cap, path, static_cast<int>(last_slash - path));
}

// Whether a symbolic link lies anywhere on the way to path; true where that cannot be told
// cheaply.
bool path_has_link(const char* path) {
#ifdef SYS_openat2
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd >= 0) {
        close(static_cast<int>(fd));
        return false;
    }
    return errno == ELOOP || errno == ENOSYS || errno == EINVAL || errno == EPERM;
#else
    (void)path;
    return true;
#endif
}

// With links left unwalked (-nos, and so -r), a link may lead into a guarded directory, or to a
// password file under another name: where the file (or directory) really is passes the same
// checks as the path asked for. -1 when that refused the request.
int check_real_location(httpd_conn* hc, const char* path, bool directory) {
    if (!hc->server->skip_symlink_check || !path_has_link(path)) return 0;
    char real[PATH_MAX];
    if (realpath(path, real) == nullptr) return 0;    // gone meanwhile: the open fails alone
    (void)confine_walked_path(real, hc->server->cwd); // outside the tree it stays absolute
    const size_t len = strlen(real);
    if (directory)
        copy_text(&auth_directory, &auth_directory_cap, real, static_cast<int>(len));
    else
        set_auth_directory(real, len);
    if (authorize_request(hc, auth_directory) == -1) return -1;
    if (!directory && is_password_file(real, len)) return refuse(hc, REFUSE_PASSWORD_FILE);
    return 0;
}

// An absent pattern matches nothing. path_len is strlen(path).
bool matches(const char* pattern, const prepared_pattern* prepared, const char* path,
             size_t path_len) {
    if (pattern == nullptr) return false;
    return prepared != nullptr ? match_prepared(prepared, path, path_len)
                               : match_pattern(pattern, path);
}

bool ends_in_slash(const char* url) {
    const size_t len = strlen(url);
    return len > 0 && url[len - 1] == '/';
}

// Whether serve_file would hand the file to a CGI program or the interpreter.
bool runs_as_program(const httpd_conn* hc) {
    const httpd_server* hs = hc->server;
    if (!S_ISREG(hc->file_stat.st_mode)) return false;
    const size_t path_len = strlen(hc->file_path);
    if ((hc->file_stat.st_mode & S_IXOTH) &&
        matches(hs->cgi_pattern, hs->cgi_prepared, hc->file_path, path_len))
        return true;
    return matches(hs->php_pattern, hs->php_prepared, hc->file_path, path_len);
}

// A script runs to its end inside the loop; see hold_child_signal.
int run_script(httpd_conn* hc, int show_source) {
    const script_engine* engine = current_script_engine();
    if (engine == nullptr) {
        send_error(hc, 501, not_implemented_title, "", no_engine_text, hc->raw_url);
        return -1;
    }
    hold_child_signal();
    int r = engine->run(hc, show_source);
    release_child_signal();
    return r;
}

bool is_engine_settings_file(const struct stat* st) {
    const script_engine* engine = current_script_engine();
    return engine != nullptr && engine->is_settings_file(st);
}

// A file (requested, or a directory's index file) whose stat data is in file_stat.
int serve_file(httpd_conn* hc, const struct timeval* now) {
    const char* const path = hc->file_path;
    const size_t path_len = strlen(path);
    set_auth_directory(path, path_len);
    if (authorize_request(hc, auth_directory) == -1) return -1;
    if (is_password_file(path, path_len)) return refuse(hc, REFUSE_PASSWORD_FILE);
    if (check_real_location(hc, path, false) != 0) return -1;
    if (is_engine_settings_file(&hc->file_stat)) return refuse(hc, REFUSE_SETTINGS_FILE);
    if (enforce_local_referer(hc) == 0) return -1;

    const httpd_server* hs = hc->server;
    const mode_t mode = hc->file_stat.st_mode;
    // A FIFO or a device would hold up the loop as it is opened, or never end.
    if (!S_ISREG(mode)) return refuse(hc, REFUSE_NOT_REGULAR);
    if ((mode & S_IXOTH) && matches(hs->cgi_pattern, hs->cgi_prepared, path, path_len))
        return start_cgi(hc);
    // Scripts need no execute bit, and path info goes to them as well.
    if (matches(hs->php_pattern, hs->php_prepared, path, path_len)) return run_script(hc, 0);
    if (matches(hs->phps_pattern, hs->phps_prepared, path, path_len)) return run_script(hc, 1);
    // A program that may not run is never shown as its source instead.
    if (matches(hs->cgi_pattern, hs->cgi_prepared, path, path_len))
        return refuse(hc, REFUSE_CGI_NOT_EXECUTABLE);
    if (mode & S_IXOTH) return refuse(hc, REFUSE_EXECUTABLE);
    if (hc->path_info[0] != '\0') return refuse(hc, REFUSE_PATH_INFO);

    const int64_t size = static_cast<int64_t>(hc->file_stat.st_size);
    const time_t mtime = hc->file_stat.st_mtime;
    if (hc->has_range && (hc->range_last == -1 || hc->range_last >= size))
        hc->range_last = size - 1;

    choose_mime_type(hc);
    const bool no_cache = starts_with(hc->normalized_url, nocache_prefix);

    if (hc->method_code == HTTP_HEAD) {
        build_response_head(hc, 200, ok_title, hc->content_encodings, "", hc->mime_type, size,
                            mtime, nullptr, 0);
        return 0;
    }
    if (!no_cache && hc->if_modified_time != -1 && hc->if_modified_time >= mtime) {
        build_response_head(hc, 304, not_modified_title, hc->content_encodings, "", hc->mime_type,
                            -1, mtime, nullptr, 0);
        return 0;
    }

    const char* last_modified = nullptr;
    int last_modified_len = 0;
    hc->file_map = mmc_map_file(hc->file_path, &hc->file_stat, now, no_cache, &last_modified,
                                &last_modified_len);
    if (hc->file_map == nullptr) return answer(hc, 500, internal_error_title, internal_error_text);
    build_response_head(hc, 200, ok_title, hc->content_encodings, no_cache ? nocache_headers : "",
                        hc->mime_type, size, mtime, last_modified, last_modified_len);
    return 0;
}

} // namespace

int start_request(httpd_conn* hc, const struct timeval* now) {
    return serve_request(hc, now);
}

int serve_request(httpd_conn* hc, const struct timeval* now) {
    if (hc->method_code != HTTP_GET && hc->method_code != HTTP_HEAD &&
        hc->method_code != HTTP_POST) {
        send_error(hc, 501, not_implemented_title, "", not_implemented_text,
                   method_name(hc->method_code));
        return -1;
    }
    // Parsing walked the path a moment ago; its status of the file is the one stat would give.
    // Once only: a request dispatched again once its body is in looks at the file anew.
    const bool walked = hc->file_stat_walked != 0;
    hc->file_stat_walked = 0;
    if (!walked && stat(hc->file_path, &hc->file_stat) < 0)
        return answer(hc, 500, internal_error_title, internal_error_text);
    // A final '/' asks for a directory: a file of that name is not there, and answering for it
    // would let "/a.jpg/" past every check made on the file's own name. Programs keep it, as
    // the path info "/" of what they run.
    if (!S_ISDIR(hc->file_stat.st_mode) && hc->path_info[0] == '\0' &&
        ends_in_slash(hc->normalized_url) && !runs_as_program(hc))
        return answer(hc, 404, not_found_title, not_found_text);
    if (!others_may_access(hc->file_stat.st_mode)) return refuse(hc, REFUSE_UNREADABLE_FILE);
    if (S_ISDIR(hc->file_stat.st_mode)) {
        bool index_taken = false;
        int r = serve_directory(hc, &index_taken);
        if (!index_taken) return r;
    }
    return serve_file(hc, now);
}
