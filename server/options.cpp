#include "server/options.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>

const char* program_name = "velqor";

int opt_debug;
int opt_port;
const char* opt_dir;
int opt_chroot;
int opt_log_off;
int opt_skip_symlink_check;
int opt_vhost;
int opt_globalpasswd;
const char* opt_cgipat;
const char* opt_phppat;
const char* opt_phpspat;
const char* opt_urlpat;
int opt_noemptyreferers;
const char* opt_localpat;
const char* opt_logfile;
const char* opt_throttle_file;
const char* opt_host;
const char* opt_pidfile;
const char* opt_user;
const char* opt_charset;

namespace {

// A setting that cannot be used ends the start: the system log gets the text, and standard
// error the same after the program's name.
[[noreturn]] void refuse_settings(const char* format, ...) __attribute__((format(printf, 1, 2)));
void refuse_settings(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    syslog(LOG_CRIT, "%s", text);
    fprintf(stderr, "%s: %s\n", program_name, text);
    exit(1);
}

// A file that cannot be read: perror's line on standard error, as it has always been.
[[noreturn]] void refuse_file(const char* filename) {
    const int failed_errno = errno;
    syslog(LOG_CRIT, "%.80s - %m", filename);
    errno = failed_errno;
    perror(filename);
    exit(1);
}

// Copies live until the process ends, also when a later setting replaces one; holding them here
// keeps that lifetime visible to leak checkers instead of orphaning the replaced ones.
char** kept_copies = nullptr;
size_t kept_count = 0;
size_t kept_cap = 0;

bool keep_copy(char* copy) {
    if (kept_count == kept_cap) {
        size_t cap = kept_cap ? kept_cap * 2 : 32;
        void* grown = realloc(kept_copies, cap * sizeof *kept_copies);
        if (grown == nullptr) return false;
        kept_copies = static_cast<char**>(grown);
        kept_cap = cap;
    }
    kept_copies[kept_count++] = copy;
    return true;
}

void reset_options() {
    opt_debug = 0;
    opt_port = 80;
    opt_dir = nullptr;
    opt_chroot = 0;
    opt_log_off = 0;
    opt_skip_symlink_check = 0;
    opt_vhost = 0;
    opt_globalpasswd = 0;
    opt_cgipat = nullptr;
    opt_phppat = "**.php";
    opt_phpspat = "**.phps";
    opt_urlpat = nullptr;
    opt_noemptyreferers = 0;
    opt_localpat = nullptr;
    opt_logfile = nullptr;
    opt_throttle_file = nullptr;
    opt_host = nullptr;
    opt_pidfile = nullptr;
    opt_user = "nobody";
    opt_charset = "iso-8859-1";
}

// Reads a port the way atoi does (blanks, sign, digits, anything else ends it; no digits is 0),
// but clamps out-of-range numbers instead of overflowing.
int parse_port(const char* text) {
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

void apply_config_word(const char* name, const char* value) {
    if (strcasecmp(name, "debug") == 0) {
        forbid_option_value(name, value);
        opt_debug = 1;
    } else if (strcasecmp(name, "port") == 0) {
        require_option_value(name, value);
        opt_port = parse_port(value);
    } else if (strcasecmp(name, "dir") == 0) {
        require_option_value(name, value);
        opt_dir = copy_option_string(value);
    } else if (strcasecmp(name, "chroot") == 0) {
        forbid_option_value(name, value);
        opt_chroot = 1;
        opt_skip_symlink_check = 1;
    } else if (strcasecmp(name, "nochroot") == 0) {
        forbid_option_value(name, value);
        opt_chroot = 0;
        opt_skip_symlink_check = 0;
    } else if (strcasecmp(name, "symlink") == 0 || strcasecmp(name, "symlinks") == 0) {
        forbid_option_value(name, value);
        opt_skip_symlink_check = 0;
    } else if (strcasecmp(name, "nosymlink") == 0 || strcasecmp(name, "nosymlinks") == 0) {
        forbid_option_value(name, value);
        opt_skip_symlink_check = 1;
    } else if (strcasecmp(name, "user") == 0) {
        require_option_value(name, value);
        opt_user = copy_option_string(value);
    } else if (strcasecmp(name, "cgipat") == 0) {
        require_option_value(name, value);
        opt_cgipat = copy_option_string(value);
    } else if (strcasecmp(name, "phppat") == 0) {
        require_option_value(name, value);
        opt_phppat = copy_option_string(value);
    } else if (strcasecmp(name, "phpspat") == 0) {
        require_option_value(name, value);
        opt_phpspat = copy_option_string(value);
    } else if (strcasecmp(name, "urlpat") == 0) {
        require_option_value(name, value);
        opt_urlpat = copy_option_string(value);
    } else if (strcasecmp(name, "noemptyreferers") == 0) {
        forbid_option_value(name, value);
        opt_noemptyreferers = 1;
    } else if (strcasecmp(name, "localpat") == 0) {
        require_option_value(name, value);
        opt_localpat = copy_option_string(value);
    } else if (strcasecmp(name, "throttles") == 0) {
        require_option_value(name, value);
        opt_throttle_file = copy_option_string(value);
    } else if (strcasecmp(name, "host") == 0) {
        require_option_value(name, value);
        opt_host = copy_option_string(value);
    } else if (strcasecmp(name, "logfile") == 0) {
        require_option_value(name, value);
        opt_logfile = copy_option_string(value);
    } else if (strcasecmp(name, "vhost") == 0) {
        forbid_option_value(name, value);
        opt_vhost = 1;
    } else if (strcasecmp(name, "novhost") == 0) {
        forbid_option_value(name, value);
        opt_vhost = 0;
    } else if (strcasecmp(name, "globalpasswd") == 0) {
        forbid_option_value(name, value);
        opt_globalpasswd = 1;
    } else if (strcasecmp(name, "noglobalpasswd") == 0) {
        forbid_option_value(name, value);
        opt_globalpasswd = 0;
    } else if (strcasecmp(name, "pidfile") == 0) {
        require_option_value(name, value);
        opt_pidfile = copy_option_string(value);
    } else if (strcasecmp(name, "charset") == 0) {
        require_option_value(name, value);
        opt_charset = copy_option_string(value);
    } else {
        refuse_settings("unknown config option '%.200s'", name);
    }
}

// Keeps one address of a family in the caller's buffer, or reports that there was none.
void store_address(const struct addrinfo* ai, void* buf, size_t size, int* found,
                   struct addrinfo* list) {
    if (ai == nullptr) {
        *found = 0;
        return;
    }
    if (static_cast<size_t>(ai->ai_addrlen) > size) {
        syslog(LOG_CRIT, "%.80s - sockaddr too small (%d < %d)", opt_host ? opt_host : "",
               static_cast<int>(size), static_cast<int>(ai->ai_addrlen));
        freeaddrinfo(list);
        exit(1);
    }
    memset(buf, 0, size);
    memcpy(buf, ai->ai_addr, ai->ai_addrlen);
    *found = 1;
}

} // namespace

void print_usage_and_exit() {
    char usage[512];
    snprintf(usage, sizeof usage,
             "usage:  %s [-C configfile] [-p port] [-d dir] [-r|-nor] [-v|-nov] [-g|-nog] [-u "
             "user] [-c cgipat] [-t throttles] [-h host] [-l logfile] [-i pidfile] [-T charset] "
             "[-V] [-D]",
             program_name);
    syslog(LOG_CRIT, "%s", usage);
    fprintf(stderr, "%s\n", usage);
    exit(1);
}

void read_command_line(int argc, char** argv) {
    reset_options();
    int argn = 1;
    while (argn < argc && argv[argn][0] == '-') {
        const char* arg = argv[argn];
        // A flag that takes a value only matches when that value is there.
        bool has_value = argn + 1 < argc;
        if (strcmp(arg, "-C") == 0 && has_value) {
            read_config_file(argv[++argn]);
        } else if (strcmp(arg, "-p") == 0 && has_value) {
            opt_port = parse_port(argv[++argn]);
        } else if (strcmp(arg, "-d") == 0 && has_value) {
            opt_dir = argv[++argn];
        } else if (strcmp(arg, "-r") == 0) {
            opt_chroot = 1;
            opt_skip_symlink_check = 1;
        } else if (strcmp(arg, "-nor") == 0) {
            opt_chroot = 0;
            opt_skip_symlink_check = 0;
        } else if (strcmp(arg, "-s") == 0) {
            opt_skip_symlink_check = 0;
        } else if (strcmp(arg, "-nos") == 0) {
            opt_skip_symlink_check = 1;
        } else if (strcmp(arg, "-u") == 0 && has_value) {
            opt_user = argv[++argn];
        } else if (strcmp(arg, "-c") == 0 && has_value) {
            opt_cgipat = argv[++argn];
        } else if (strcmp(arg, "-t") == 0 && has_value) {
            opt_throttle_file = argv[++argn];
        } else if (strcmp(arg, "-h") == 0 && has_value) {
            opt_host = argv[++argn];
        } else if (strcmp(arg, "-l") == 0 && has_value) {
            opt_logfile = argv[++argn];
        } else if (strcmp(arg, "-v") == 0) {
            opt_vhost = 1;
        } else if (strcmp(arg, "-nov") == 0) {
            opt_vhost = 0;
        } else if (strcmp(arg, "-g") == 0) {
            opt_globalpasswd = 1;
        } else if (strcmp(arg, "-nog") == 0) {
            opt_globalpasswd = 0;
        } else if (strcmp(arg, "-i") == 0 && has_value) {
            opt_pidfile = argv[++argn];
        } else if (strcmp(arg, "-T") == 0 && has_value) {
            opt_charset = argv[++argn];
        } else if (strcmp(arg, "-V") == 0) {
            fprintf(stderr, "%s\n", SERVER_SOFTWARE);
            exit(0);
        } else if (strcmp(arg, "-D") == 0) {
            opt_debug = 1;
        } else {
            print_usage_and_exit();
        }
        ++argn;
    }
    if (argn != argc) print_usage_and_exit();
}

void read_config_file(const char* filename) {
    FILE* fp = fopen(filename, "r");
    struct stat st;
    if (fp != nullptr && fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A directory opens, but reads as an error that would pass for an empty file.
        fclose(fp);
        fp = nullptr;
        errno = EISDIR;
    }
    if (fp == nullptr) refuse_file(filename);
    // Longer lines arrive in pieces, each handled as a line of its own.
    char line[10000];
    while (fgets(line, sizeof line, fp) != nullptr) {
        char* hash = strchr(line, '#');
        if (hash != nullptr) *hash = '\0';
        char* save = nullptr;
        for (char* word = strtok_r(line, " \t\n\r", &save); word != nullptr;
             word = strtok_r(nullptr, " \t\n\r", &save)) {
            // No '=' means no value at all, which differs from an empty one.
            char* value = strchr(word, '=');
            if (value != nullptr) *value++ = '\0';
            apply_config_word(word, value);
        }
    }
    // A file that cannot be read to its end must not start a half-configured server.
    if (ferror(fp)) refuse_file(filename);
    fclose(fp);
}

void require_option_value(const char* keyword, const char* value) {
    if (value != nullptr) return;
    refuse_settings("value required for %.80s option", keyword);
}

void forbid_option_value(const char* keyword, const char* value) {
    if (value == nullptr) return;
    refuse_settings("no value required for %.80s option", keyword);
}

char* copy_option_string(const char* text) {
    char* copy = strdup(text);
    if (copy == nullptr || !keep_copy(copy)) {
        syslog(LOG_CRIT, "out of memory copying a string");
        fprintf(stderr, "%s: out of memory copying a string\n", program_name);
        exit(1);
    }
    return copy;
}

void resolve_listen_addresses(void* v4_buf, size_t v4_size, int* v4_found, void* v6_buf,
                              size_t v6_size, int* v6_found) {
    // Room for any int, sign included: a 10-byte buffer cannot hold every value of opt_port.
    char port_text[12];
    snprintf(port_text, sizeof port_text, "%d", opt_port);

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(opt_host, port_text, &hints, &list);
    if (rc != 0) {
        const char* host = opt_host ? opt_host : "";
        syslog(LOG_CRIT, "getaddrinfo %.80s - %.80s", host, gai_strerror(rc));
        fprintf(stderr, "%s: getaddrinfo %s - %s\n", program_name, host, gai_strerror(rc));
        exit(1);
    }

    const struct addrinfo* v4 = nullptr;
    const struct addrinfo* v6 = nullptr;
    for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && v4 == nullptr) v4 = ai;
        if (ai->ai_family == AF_INET6 && v6 == nullptr) v6 = ai;
    }
    store_address(v4, v4_buf, v4_size, v4_found, list);
    store_address(v6, v6_buf, v6_size, v6_found, list);
    freeaddrinfo(list);
}
