// Virtual hosts and the resolution of symbolic links in request paths.
#include "server/path_map.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "server/address.h"
#include "server/conn_record.h"
#include "server/text.h"

namespace {

constexpr int max_links = 32;
constexpr int max_link_text = 5000;

// Reused from call to call; results point into the first two until the next call.
char* walked_path = nullptr;
int walked_path_cap = 0;
char* rest_path = nullptr;
int rest_path_cap = 0;
char* vhost_scratch_path = nullptr;
int vhost_scratch_path_cap = 0;
char* script_path = nullptr;
int script_path_cap = 0;

// walked_path keeps its length in walked_len; its text is always terminated.
int walked_len = 0;

// The status of walked_path's first status_len bytes as the walk saw them (not a link), or -1.
// The walk only appends and cuts, so the text stays the same until a cut below that length.
int status_len = -1;
// Two, so that a look at the next component never overwrites the one kept.
struct stat walked_status[2];
int kept_status = 0;

void walked_set_length(int len) {
    walked_len = len;
    walked_path[len] = '\0';
    if (len < status_len) status_len = -1;
}

void walked_append(const char* text, int len) {
    grow_string(&walked_path, &walked_path_cap, walked_len + len);
    memcpy(walked_path + walked_len, text, static_cast<size_t>(len));
    walked_set_length(walked_len + len);
}

// Drops the last component; a lone leading '/' stays, and an empty path stays empty so that
// '..' never climbs above where the walk began.
void walked_drop_component() {
    char* slash = strrchr(walked_path, '/');
    if (slash == nullptr)
        walked_set_length(0);
    else if (slash == walked_path)
        walked_set_length(1);
    else
        walked_set_length(static_cast<int>(slash - walked_path));
}

// A component that is missing, not a directory or not searchable ends the walk; a name too long
// for the file system names no file either.
bool ends_walk(int err) {
    return err == EACCES || err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG;
}

const char* walked_result() {
    if (walked_len == 0) {
        grow_string(&walked_path, &walked_path_cap, 1);
        walked_path[0] = '.';
        walked_set_length(1);
    }
    return walked_path;
}

} // namespace

int host_name_length(const char* host) {
    if (host[0] == '[') {
        const char* close = strchr(host, ']');
        if (close != nullptr) return static_cast<int>(close - host) + 1;
    }
    return static_cast<int>(strcspn(host, ":"));
}

const char* script_url_path(const httpd_conn* hc) {
    const char* path = hc->request_path;
    int path_len = text_length(path);
    const char* index = "";
    const bool root = strcmp(path, ".") == 0;
    if (root || (path_len > 0 && path[path_len - 1] == '/')) {
        const char* file = hc->file_path;
        const char* slash = strrchr(file, '/');
        index = slash != nullptr ? slash + 1 : file;
        // A file path that still names the directory itself has no index file in it.
        if (strcmp(index, ".") == 0) index = "";
        if (root) path_len = 0;
    }
    const int index_len = text_length(index);
    grow_string(&script_path, &script_path_cap, path_len + index_len);
    memcpy(script_path, path, static_cast<size_t>(path_len));
    memcpy(script_path + path_len, index, static_cast<size_t>(index_len) + 1);
    return script_path;
}

int map_virtual_host(httpd_conn* hc) {
    // The name is copied: the header itself reaches scripts as it was sent, port and case.
    const char* source = hc->url_host[0] != '\0' ? hc->url_host : hc->host_hdr;
    // A port with no name names no host: the local address is used as for no host at all.
    const int name_len = host_name_length(source);
    if (name_len > 0) {
        // Refused before it is kept: error pages are looked for under vhost_dir, so a name that
        // steps out of its own subtree must never get there.
        if (source[0] == '.' || memchr(source, '/', static_cast<size_t>(name_len)) != nullptr)
            return -1;
        grow_string(&hc->vhost_dir, &hc->vhost_dir_cap, name_len);
        memcpy(hc->vhost_dir, source, static_cast<size_t>(name_len));
        hc->vhost_dir[name_len] = '\0';
    } else {
        struct sockaddr_storage local;
        socklen_t len = sizeof local;
        if (getsockname(hc->socket_fd, reinterpret_cast<struct sockaddr*>(&local), &len) != 0) {
            syslog(LOG_ERR, "getsockname - %m");
            return 0;
        }
        const char* text = address_to_string(reinterpret_cast<struct sockaddr*>(&local));
        grow_string(&hc->vhost_dir, &hc->vhost_dir_cap, text_length(text));
        strcpy(hc->vhost_dir, text);
    }
    char* host = hc->vhost_dir;
    hc->vhost_name = host;

    for (char* p = host; *p != '\0'; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');

    int host_len = text_length(host);

    int old_len = text_length(hc->file_path);
    grow_string(&vhost_scratch_path, &vhost_scratch_path_cap, old_len);
    memcpy(vhost_scratch_path, hc->file_path, static_cast<size_t>(old_len) + 1);
    grow_string(&hc->file_path, &hc->file_path_cap, host_len + old_len + 1);
    memcpy(hc->file_path, hc->vhost_dir, static_cast<size_t>(host_len));
    hc->file_path[host_len] = '/';
    memcpy(hc->file_path + host_len + 1, vhost_scratch_path, static_cast<size_t>(old_len) + 1);
    return 1;
}

const char* resolve_symlinks(const char* path, char** rest, int skip_check) {
    int path_len = text_length(path);
    status_len = -1;
    if (skip_check && stat(path, &walked_status[kept_status]) == 0) {
        grow_string(&walked_path, &walked_path_cap, path_len);
        memmove(walked_path, path, static_cast<size_t>(path_len) + 1);
        walked_len = path_len;
        status_len = path_len;
        grow_string(&rest_path, &rest_path_cap, 0);
        rest_path[0] = '\0';
        *rest = rest_path;
        return walked_path;
    }

    grow_string(&rest_path, &rest_path_cap, path_len);
    memmove(rest_path, path, static_cast<size_t>(path_len) + 1);
    int rest_len = path_len;
    if (rest_len > 0 && rest_path[rest_len - 1] == '/') rest_path[--rest_len] = '\0';
    int leading = static_cast<int>(strspn(rest_path, "/"));
    memmove(rest_path, rest_path + leading, static_cast<size_t>(rest_len - leading) + 1);
    rest_len -= leading;

    grow_string(&walked_path, &walked_path_cap, rest_len);
    walked_set_length(0);

    int pos = 0;
    int links = 0;
    while (pos < rest_len) {
        int start = pos;
        int comp_len = static_cast<int>(strcspn(rest_path + pos, "/"));
        int before = walked_len;
        if (comp_len == 0) {
            walked_append("/", 1);
        } else if (comp_len == 2 && rest_path[pos] == '.' && rest_path[pos + 1] == '.') {
            walked_drop_component();
        } else {
            if (walked_len > 0 && walked_path[walked_len - 1] != '/') walked_append("/", 1);
            walked_append(rest_path + pos, comp_len);
        }
        pos += comp_len;
        if (rest_path[pos] == '/') ++pos;

        if (walked_len == 0) continue;

        // After '..' the path is shorter than before the component; never reach past its end.
        int undo_len = before < walked_len ? before : walked_len;
        // lstat answers "is it a link" as readlink would, with the same errors for a missing or
        // unreachable component, and its status spares the caller a stat of the file. readlink
        // is asked only for a link, or for whatever lstat cannot answer.
        struct stat* st = &walked_status[kept_status ^ 1];
        const int looked = lstat(walked_path, st);
        if (looked == 0 && !S_ISLNK(st->st_mode)) {
            kept_status ^= 1;
            status_len = walked_len;
            continue;
        }
        // One byte more than is read, for the terminator readlink does not write.
        char link[max_link_text + 1];
        ssize_t got =
            looked == 0 || !ends_walk(errno) ? readlink(walked_path, link, max_link_text) : -1;
        if (got < 0) {
            if (errno == EINVAL) continue; // no link (any more)
            if (ends_walk(errno)) {
                *rest = rest_path + start;
                walked_set_length(undo_len);
                return walked_result();
            }
            syslog(LOG_ERR, "readlink %.80s - %m", walked_path);
            return nullptr;
        }
        if (++links > max_links) {
            syslog(LOG_ERR, "too many symlinks in %.80s", path);
            return nullptr;
        }
        int link_len = static_cast<int>(got);
        link[link_len] = '\0';
        // Decided before the trailing '/' goes, so that a link to "/" stays a link to the root.
        bool absolute = link[0] == '/';
        if (link_len > 1 && link[link_len - 1] == '/') link[--link_len] = '\0';

        // New rest: the link text, then "/" and what was still to walk.
        int left = rest_len - pos;
        int sep = left > 0 && link_len > 0 && link[link_len - 1] != '/' ? 1 : 0;
        int new_len = link_len + sep + left;
        grow_string(&rest_path, &rest_path_cap, new_len);
        memmove(rest_path + link_len + sep, rest_path + pos, static_cast<size_t>(left) + 1);
        memcpy(rest_path, link, static_cast<size_t>(link_len));
        if (sep) rest_path[link_len] = '/';
        rest_len = new_len;
        pos = 0;

        walked_set_length(absolute ? 0 : undo_len);
    }

    *rest = rest_path + rest_len;
    return walked_result();
}

bool take_resolved_status(const char* path, struct stat* st) {
    const bool seen = status_len >= 0 && status_len == walked_len && strcmp(path, walked_path) == 0;
    status_len = -1;
    if (seen) *st = walked_status[kept_status];
    return seen;
}

int confine_walked_path(char* path, const char* root) {
    if (path[0] != '/') return 0;
    if (root == nullptr) return -1;
    // A root without its final '/' must not match a sibling that merely shares its name.
    const size_t len = strlen(root);
    if (len == 0 || strncmp(path, root, len) != 0) return -1;
    if (root[len - 1] != '/' && path[len] != '/' && path[len] != '\0') return -1;
    char* inside = path + len;
    if (*inside == '/') ++inside;
    if (*inside == '\0')
        strcpy(path, ".");
    else
        memmove(path, inside, strlen(inside) + 1);
    return 0;
}
