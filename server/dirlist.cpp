// Directory listings: the head goes out from the server process, the page from a child at low
// priority, so that a large directory never holds up the event loop.
#include "server/dirlist.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include "server/address.h"
#include "server/calendar.h"
#include "server/cgi.h"
#include "server/child_memory.h"
#include "server/conn_record.h"
#include "server/request_parse.h"
#include "server/response.h"
#include "server/server_record.h"
#include "server/timers.h"

namespace {

constexpr size_t first_name_bytes = 4096;
constexpr size_t first_name_count = 100;
constexpr time_t recent_seconds = 15724800;
constexpr int listing_niceness = 10;
constexpr int link_target_size = 4096;

const char page_head_form[] =
    "<HTML><HEAD><TITLE>Index of %.80s</TITLE></HEAD>\n<BODY BGCOLOR=\"#99cc99\">\n<H2>Index of "
    "%.80s</H2>\n<PRE>\nmode  links  bytes  last-changed  name\n<HR>";
const char page_tail[] = "</PRE></BODY></HTML>\n";
char page_buffer[16384];

// Closes the directory on every way out of the server-side call.
class DirHolder {
  public:
    explicit DirHolder(DIR* dir) : dir_(dir) {}
    ~DirHolder() { close(); }
    DirHolder(const DirHolder&) = delete;
    DirHolder& operator=(const DirHolder&) = delete;
    DIR* get() const { return dir_; }
    void close() {
        if (dir_ != nullptr) closedir(dir_);
        dir_ = nullptr;
    }

  private:
    DIR* dir_;
};

char mode_type_letter(mode_t mode) {
    if (S_ISREG(mode)) return '-';
    if (S_ISDIR(mode)) return 'd';
    if (S_ISCHR(mode)) return 'c';
    if (S_ISBLK(mode)) return 'b';
    if (S_ISFIFO(mode)) return 'p';
    if (S_ISSOCK(mode)) return 's';
    if (S_ISLNK(mode)) return 'l';
    return '?';
}

const char* class_mark(mode_t mode) {
    if (S_ISDIR(mode)) return "/";
    if (S_ISSOCK(mode)) return "=";
    if (mode & S_IXOTH) return "*";
    return "";
}

// Names and link targets come from the disk and may hold markup, so they are written as text.
void put_html_text(FILE* out, const char* text, size_t max_bytes) {
    for (size_t i = 0; i < max_bytes && text[i] != '\0'; ++i) {
        switch (text[i]) {
        case '<':
            fputs("&lt;", out);
            break;
        case '>':
            fputs("&gt;", out);
            break;
        case '&':
            fputs("&amp;", out);
            break;
        case '"':
            fputs("&quot;", out);
            break;
        default:
            putc(text[i], out);
        }
    }
}

[[noreturn]] void out_of_names(DIR* dir) {
    syslog(LOG_ERR, "out of memory reallocating directory names");
    closedir(dir);
    _exit(1);
}

// Doubles *cap (from first when 0) until it reaches need; false when it cannot.
bool grow_capacity(size_t* cap, size_t need, size_t first) {
    size_t c = *cap == 0 ? first : *cap;
    while (c < need) {
        if (c > SIZE_MAX / 2) return false;
        c *= 2;
    }
    *cap = c;
    return true;
}

// Reads every name of dir; returns the count. The names lie end to end in one block, each in
// the bytes its length needs: a large directory costs the child its names, not a page each.
int collect_entry_names(DIR* dir, char*** names_out) {
    char* text = nullptr; // the names, each ended by its NUL
    size_t text_len = 0, text_cap = 0;
    size_t* starts = nullptr; // where each name begins in text (the block may move as it grows)
    size_t count = 0, count_cap = 0;
    while (struct dirent* de = readdir(dir)) {
        size_t len = strnlen(de->d_name, sizeof de->d_name - 1) + 1;
        if (text_len + len > text_cap) {
            if (!grow_capacity(&text_cap, text_len + len, first_name_bytes)) out_of_names(dir);
            char* grown = static_cast<char*>(realloc(text, text_cap));
            if (grown == nullptr) out_of_names(dir);
            text = grown;
        }
        if (count == count_cap) {
            if (count >= INT_MAX || !grow_capacity(&count_cap, count + 1, first_name_count) ||
                count_cap > SIZE_MAX / sizeof(size_t))
                out_of_names(dir);
            size_t* grown = static_cast<size_t*>(realloc(starts, count_cap * sizeof(size_t)));
            if (grown == nullptr) out_of_names(dir);
            starts = grown;
        }
        memcpy(text + text_len, de->d_name, len - 1);
        text[text_len + len - 1] = '\0';
        starts[count++] = text_len;
        text_len += len;
    }
    char** names = static_cast<char**>(malloc((count > 0 ? count : 1) * sizeof(char*)));
    if (names == nullptr) out_of_names(dir);
    for (size_t i = 0; i < count; ++i)
        names[i] = text + starts[i];
    free(starts);
    *names_out = names;
    return static_cast<int>(count);
}

// One line of the page; an entry that vanished (or a link that leads nowhere) gets none. The
// entry is looked at through the directory's descriptor, and followed only when it is a link:
// for anything else the two looks would agree.
void write_entry_line(FILE* out, httpd_conn* hc, int dir_fd, const char* name, char** url_path,
                      int* url_cap, char** url_encoded, int* encoded_cap) {
    int name_len = static_cast<int>(strlen(name));
    if (strcmp(hc->request_path, ".") == 0) {
        grow_string(url_path, url_cap, name_len);
        format_bounded(*url_path, static_cast<size_t>(*url_cap) + 1, "%s", name);
    } else {
        grow_string(url_path, url_cap, static_cast<int>(strlen(hc->request_path)) + name_len);
        format_bounded(*url_path, static_cast<size_t>(*url_cap) + 1, "%s%s", hc->request_path,
                       name);
    }
    // Three bytes per input byte, plus the room percent_encode keeps free at the end.
    grow_string(url_encoded, encoded_cap, static_cast<int>(strlen(*url_path)) * 3 + 1);
    percent_encode(*url_encoded, *encoded_cap + 1, *url_path);

    struct stat lst;
    if (fstatat(dir_fd, name, &lst, AT_SYMLINK_NOFOLLOW) < 0) return;
    struct stat st = lst;
    if (S_ISLNK(lst.st_mode) && fstatat(dir_fd, name, &st, 0) < 0) return;

    char mode_text[5];
    mode_text[0] = mode_type_letter(lst.st_mode);
    mode_text[1] = (lst.st_mode & S_IROTH) ? 'r' : '-';
    mode_text[2] = (lst.st_mode & S_IWOTH) ? 'w' : '-';
    mode_text[3] = (lst.st_mode & S_IXOTH) ? 'x' : '-';
    mode_text[4] = '\0';

    char link_target[link_target_size];
    bool has_link = false;
    if (S_ISLNK(lst.st_mode)) {
        ssize_t got = readlinkat(dir_fd, name, link_target, sizeof link_target - 1);
        if (got >= 0) {
            link_target[got] = '\0';
            has_link = true;
        }
    }

    char date_text[13];
    format_listing_date(lst.st_mtime, time(nullptr), date_text);

    bool is_dir = S_ISDIR(st.st_mode);
    fprintf(out, "%s %3lld  %8lld  %s  <A HREF=\"/%.500s%s\">", mode_text,
            static_cast<long long>(lst.st_nlink), static_cast<long long>(lst.st_size), date_text,
            *url_encoded, is_dir ? "/" : "");
    put_html_text(out, name, 80);
    fputs("</A>", out);
    if (has_link) {
        fputs(" -> ", out);
        put_html_text(out, link_target, sizeof link_target);
    }
    fputs(class_mark(st.st_mode), out);
    putc('\n', out);
}

// The child: writes the page to the socket and ends, or stops once a write has failed (a client
// that left).
[[noreturn]] void write_listing_page(httpd_conn* hc, DIR* dir) {
    (void)setpgid(0, 0); // the kill timers signal the child's group
    reset_signals_for_child();
    // SIGPIPE stays ignored: a client that leaves makes the writes fail instead.
    signal(SIGPIPE, SIG_IGN);
    close_listen_sockets(hc->server);
    // The child may write for a long time to a slow client; it keeps no other connection open.
    // The log socket goes too (a message reopens it).
    closelog();
    const int keep[] = {hc->socket_fd, dirfd(dir)};
    close_descriptors_except(keep, 2);
    // Running at the server's own priority is no reason to refuse the listing.
    if (nice(listing_niceness) == -1) errno = 0;

    // The head first, on the socket made blocking (the server no longer writes to it).
    flush_reply(hc);

    FILE* out = fdopen(hc->socket_fd, "w");
    if (out == nullptr) {
        syslog(LOG_ERR, "fdopen - %m");
        closedir(dir);
        _exit(1);
    }
    // A page of a hundred entries leaves in one write or two.
    (void)setvbuf(out, page_buffer, _IOFBF, sizeof page_buffer);

    char escaped_url[1000];
    escape_angle_brackets(hc->raw_url, escaped_url, sizeof escaped_url);
    fprintf(out, page_head_form, escaped_url, escaped_url);

    char** entry_names = nullptr;
    int count = collect_entry_names(dir, &entry_names);
    // The entries are looked at by name in this directory, whatever its path: through a copy of
    // its descriptor, or the stream's own when no copy can be had.
    DIR* held = nullptr;
    int dir_fd = fcntl(dirfd(dir), F_DUPFD_CLOEXEC, 3);
    if (dir_fd < 0) {
        held = dir;
        dir_fd = dirfd(dir);
    } else {
        closedir(dir);
    }
    if (count > 0) qsort(entry_names, static_cast<size_t>(count), sizeof(char*), entry_name_order);

    char* entry_url_path = nullptr;
    int entry_url_path_cap = 0;
    char* entry_url_encoded = nullptr;
    int entry_url_encoded_cap = 0;
    for (int i = 0; i < count; ++i) {
        write_entry_line(out, hc, dir_fd, entry_names[i], &entry_url_path, &entry_url_path_cap,
                         &entry_url_encoded, &entry_url_encoded_cap);
        // The client has left: the rest of the page would go nowhere.
        if (ferror(out)) _exit(1);
    }
    if (held != nullptr) closedir(held);

    fputs(page_tail, out);
    fclose(out);
    _exit(0);
}

} // namespace

int entry_name_order(const void* a, const void* b) {
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

void format_listing_date(time_t mtime, time_t now, char* out) {
    struct tm tm;
    if (localtime_r(&mtime, &tm) == nullptr) {
        memcpy(out, "??? ?? ?????", 13);
        return;
    }
    const char* month = month_names[tm.tm_mon];
    if (now - mtime <= recent_seconds)
        format_bounded(out, 13, "%s %2d %02d:%02d", month, tm.tm_mday, tm.tm_hour, tm.tm_min);
    else
        format_bounded(out, 13, "%s %2d  %4d", month, tm.tm_mday, tm.tm_year + 1900);
}

int send_directory_listing(httpd_conn* hc) {
    DirHolder dir(opendir(hc->file_path));
    if (dir.get() == nullptr) {
        syslog(LOG_ERR, "opendir %.80s - %m", hc->file_path);
        send_error(hc, 404, not_found_title, "", not_found_text, hc->raw_url);
        return -1;
    }

    // A Range header has no meaning for a generated page.
    hc->has_range = 0;
    build_response_head(hc, 200, ok_title, "", "", "text/html; charset=%s", -1,
                        hc->file_stat.st_mtime, nullptr, 0);
    if (hc->method_code == HTTP_HEAD) return 0;
    if (hc->method_code != HTTP_GET) {
        dir.close();
        send_error(hc, 501, not_implemented_title, "", not_implemented_text,
                   method_name(hc->method_code));
        return -1;
    }

    if (!request_child_slot_free()) {
        dir.close();
        hc->reply_len = 0;
        send_error(hc, 503, overloaded_title, "", overloaded_text, hc->raw_url);
        return -1;
    }
    // The child writes the head as well as the page: a write here would block the whole server
    // on a client whose socket is full.
    keep_interpreter_memory_out();
    pid_t pid = fork();
    if (pid == 0) write_listing_page(hc, dir.get());
    const int fork_errno = errno;
    let_interpreter_memory_in();
    if (pid < 0) {
        errno = fork_errno;
        syslog(LOG_ERR, "fork - %m");
        dir.close();
        hc->reply_len = 0;
        send_error(hc, 500, internal_error_title, "", internal_error_text, hc->raw_url);
        return -1;
    }

    hc->reply_len = 0;
    dir.close();
    syslog(LOG_INFO, "spawned indexing process %d for directory '%.200s'", static_cast<int>(pid),
           hc->file_path);
    hand_over_to_child(hc, pid);
    return 0;
}
