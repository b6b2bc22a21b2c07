// The server module record, the interpreter's start and stop, and the flow of one script request.
#include "php_bridge/bridge.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>

#include "log_client/syslog_client.h"
#include "php_bridge/bridge_internal.h"
#include "php_bridge/script_stack.h"
#include "server/conn_record.h"
#include "server/request_parse.h"
#include "server/response.h"
#include "server/server_record.h"

#include <Zend/zend_highlight.h>
#include <Zend/zend_signal.h>
#include <Zend/zend_stream.h>
#include <main/php_main.h>
// These headers have no C++ guard of their own.
extern "C" {
#include <ext/date/php_date.h>
#include <ext/standard/basic_functions.h>
}

// The settings file the interpreter read at start-up, or NULL; no header declares it.
extern "C" char* php_ini_opened_path;

bridge_state_record bridge_state;

namespace {

// post_max_size, read once the interpreter has started: only a settings file sets it, never a
// script. Read through the settings, not the interpreter's globals, whose layout past their
// file status differs where the library was built with another time_t (32-bit ARM).
zend_long post_limit = 0;

zend_long read_post_limit() {
    const char* text = INI_STR("post_max_size");
    if (text == nullptr) return 0;
    zend_string* value = zend_string_init(text, strlen(text), 1);
    zend_string* error = nullptr;
    const zend_long limit = zend_ini_parse_quantity(value, &error);
    if (error != nullptr) zend_string_release_ex(error, 0);
    zend_string_release_ex(value, 1);
    return limit > 0 ? limit : 0; // 0: none
}

bool settings_file_known = false;
dev_t settings_file_dev;
ino_t settings_file_ino;

int bridge_sapi_startup(sapi_module_struct* module);
void bridge_ini_defaults(HashTable* configuration);
int bridge_get_fd(int* fd);
void bridge_flush(void* server_context);
void bridge_log_message(const char* message, int syslog_type);

sapi_module_struct make_sapi_module() {
    sapi_module_struct m;
    memset(&m, 0, sizeof m);
    m.name = const_cast<char*>("velqor");
    m.pretty_name = const_cast<char*>("velqor");
    m.startup = bridge_sapi_startup;
    m.shutdown = php_module_shutdown_wrapper;
    m.ub_write = bridge_ub_write;
    m.flush = bridge_flush;
    m.sapi_error = zend_error;
    m.send_headers = bridge_send_headers;
    m.read_post = bridge_read_post;
    m.read_cookies = bridge_read_cookies;
    m.register_server_variables = bridge_register_variables;
    m.log_message = bridge_log_message;
    m.get_fd = bridge_get_fd;
    return m;
}

sapi_module_struct bridge_sapi_module = make_sapi_module();

// The module adds no functions and no settings; it names the server inside the interpreter,
// checks the stack at every call, and its start-up comes after the settings' Zend extensions
// are loaded and before they start.
zend_result bridge_module_startup(INIT_FUNC_ARGS) {
    (void)type;
    (void)module_number;
    script_stack_register_check();
    bridge_let_cache_start();
    return SUCCESS;
}

// Modules end their requests in the reverse order of their start-up, so this one, started last,
// ends first: from here on the interpreter's own closelog (the standard module's, at every
// request end) must leave the server's log socket open. A script's closelog, in its code, its
// destructors or its shutdown functions, has run before.
zend_result bridge_module_request_shutdown(SHUTDOWN_FUNC_ARGS) {
    (void)type;
    (void)module_number;
    log_client_keep_socket(1);
    return SUCCESS;
}

zend_module_entry make_module_entry() {
    // name, functions, module start and end, request start and end, information, version
    zend_module_entry e = {STANDARD_MODULE_HEADER,
                           "velqor",
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           STANDARD_MODULE_PROPERTIES};
    e.module_startup_func = bridge_module_startup;
    e.request_shutdown_func = bridge_module_request_shutdown;
    return e;
}

zend_module_entry bridge_module_entry = make_module_entry();

// The server's own tag, options and facility, put back after every script.
log_identity server_log_identity;

#if defined(__SANITIZE_ADDRESS__)
// The interpreter opens shared extensions with RTLD_DEEPBIND, which the address sanitizer's
// run-time refuses by ending the process; sanitizer builds run scripts without them.
char extension_entries[] = "";
#else
// The modules every script can rely on beyond the built-in ones. The settings file may add more.
const char* const shared_extensions[] = {"ctype", "posix", "tokenizer", "xml"};
// Loaded only when the settings file names it (zend_extension=opcache), but mapped before a change
// of root all the same: the interpreter then finds it there.
const char* const preloaded_only[] = {"opcache"};
// File names rather than module names: the interpreter's first try is then the preloaded path.
char extension_entries[] =
    "extension=ctype.so\nextension=posix.so\nextension=tokenizer.so\nextension=xml.so\n";
#endif

// Where the settings file is looked for when PHP_INI_PATH is not set: PHPRC's directory, ".",
// "/mnt/lib". The interpreter's own search (PHPRC, the distribution's directories) stays off.
char* ini_search_path = nullptr;
char default_search_path[] = ".:/mnt/lib";

} // namespace

#if !defined(__SANITIZE_ADDRESS__)
namespace {
void preload_extension(const char* name) {
    char path[512];
    int len = snprintf(path, sizeof path, "%s/%s.so", VELQOR_PHP_EXTENSION_DIR, name);
    if (len > 0 && static_cast<size_t>(len) < sizeof path)
        (void)dlopen(path, RTLD_LAZY | RTLD_LOCAL);
}
} // namespace
#endif

// Mapped before the change of root, so that the interpreter finds the extensions already loaded
// (the loader matches the same path without opening the file) once the extension directory is
// out of reach.
void bridge_preload_extensions() {
#if !defined(__SANITIZE_ADDRESS__)
    for (const char* name : shared_extensions)
        preload_extension(name);
    for (const char* name : preloaded_only)
        preload_extension(name);
#endif
}

namespace {

void set_ini_default(HashTable* configuration, const char* name, const char* value) {
    zval v;
    ZVAL_NEW_STR(&v, zend_string_init(value, strlen(value), 1));
    zend_hash_str_update(configuration, name, strlen(name), &v);
}

// Lowest precedence: a settings file overrides every one of these.
void bridge_ini_defaults(HashTable* configuration) {
    set_ini_default(configuration, "include_path", ".:/mnt/lib/php");
    // The hard timeout ends the whole process with _exit(124); without it a script stuck in one
    // long internal call fails alone with an ordinary fatal error.
    set_ini_default(configuration, "hard_timeout", "0");
    set_ini_default(configuration, "extension_dir", VELQOR_PHP_EXTENSION_DIR);
    // A settings file may name another zone; its data must be reachable (guard_missing_zone_data).
    set_ini_default(configuration, "date.timezone", "UTC");
    // Shown start-up errors go straight to standard output, which may carry the access log.
    set_ini_default(configuration, "display_startup_errors", "0");
    // A notice printed into the page comes before the script's headers and breaks them; errors
    // go to the system log instead (bridge_log_message), and the server's environment stays
    // out of $_ENV.
    set_ini_default(configuration, "display_errors", "0");
    set_ini_default(configuration, "log_errors", "1");
    set_ini_default(configuration, "variables_order", "GPCS");
    // The compiled-script cache makes (and at once removes) a lock file in /tmp; a changed root
    // without one would end the process at start-up, so the file is made in the root instead.
    struct stat st;
    if (stat("/tmp", &st) != 0 || !S_ISDIR(st.st_mode))
        set_ini_default(configuration, "opcache.lockfile_path", "/");
}

// The interpreter reads zone data from /usr/share/zoneinfo at every request. Where it is out of
// reach (a changed root without it), date() and idate() crash the whole process while the other
// date functions fail with an error; those two are then taken away so a script fails alone.
void guard_missing_zone_data() {
    const char* zone = INI_STR("date.timezone");
    if (zone == nullptr || zone[0] == '\0') zone = "UTC";
    char path[512];
    snprintf(path, sizeof path, "/usr/share/zoneinfo/%s", zone);
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) return;
    syslog(LOG_CRIT, "no time-zone data at %.200s: PHP's date() and idate() are disabled", path);
    zend_disable_functions("date,idate");
}

// date() and idate() go on with no zone when its data cannot be read at that moment (a script
// has used up the descriptors), and crash. Asked first, the zone is loaded or the script gets
// the interpreter's error; loaded, it is kept for the rest of the request, so the real
// function reads nothing again.
zif_handler unguarded_date = nullptr;
zif_handler unguarded_idate = nullptr;

void zone_checked_date(INTERNAL_FUNCTION_PARAMETERS) {
    if (get_timezone_info() != nullptr) unguarded_date(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

void zone_checked_idate(INTERNAL_FUNCTION_PARAMETERS) {
    if (get_timezone_info() != nullptr) unguarded_idate(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

void check_zone_first(const char* name, zif_handler* original, zif_handler checked) {
    zend_function* f =
        static_cast<zend_function*>(zend_hash_str_find_ptr(CG(function_table), name, strlen(name)));
    if (f == nullptr || f->type != ZEND_INTERNAL_FUNCTION) return; // disabled
    *original = f->internal_function.handler;
    f->internal_function.handler = checked;
}

int bridge_sapi_startup(sapi_module_struct* module) {
    return php_module_startup(module, &bridge_module_entry) == SUCCESS ? 0 : -1;
}

int bridge_get_fd(int* fd) {
    if (!bridge_state.serving) return -1;
    if (fd != nullptr) *fd = bridge_state.current_conn->socket_fd;
    return 0;
}

void set_cork(int fd, int on) {
    (void)setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

// A script's flush(): what the socket holds goes out now rather than when the script ends.
void bridge_flush(void*) {
    if (!bridge_state.serving || bridge_state.output_failed) return;
    if (bridge_send_gathered(1) != 0 || bridge_state.pending_output != nullptr) return;
    const int fd = bridge_state.current_conn->socket_fd;
    set_cork(fd, 0);
    set_cork(fd, 1);
}

// One datagram per line; the log client writes the control bytes left in a line as \xNN, since
// messages quote request data.
void log_line(int level, const char* text, size_t len) {
    const int shown = len < 2047 ? static_cast<int>(len) : 2047;
    syslog(level, "%.*s", shown, text);
}

// The interpreter's error log when no error_log file is set: the server's system log, with the
// server's tag and facility; only the level comes from the interpreter.
void bridge_log_message(const char* message, int syslog_type) {
    const int level = syslog_type & LOG_PRIMASK;
    const char* p = message;
    for (;;) {
        const char* end = strchr(p, '\n');
        const size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (len > 0) log_line(level, p, len);
        if (end == nullptr) break;
        p = end + 1;
    }
}

char* join(const char* a, const char* b) {
    size_t la = strlen(a), lb = strlen(b);
    char* s = static_cast<char*>(malloc(la + lb + 1));
    if (s == nullptr) return nullptr;
    memcpy(s, a, la);
    memcpy(s + la, b, lb + 1);
    return s;
}

void free_request_strings() {
    sapi_request_info& ri = SG(request_info);
    free(ri.query_string);
    free(ri.request_uri);
    free(ri.path_translated);
    free(const_cast<char*>(ri.content_type));
    ri.query_string = nullptr;
    ri.request_uri = nullptr;
    ri.path_translated = nullptr;
    ri.content_type = nullptr;
}

// 0, or -1 when the request strings cannot be had (nothing is then left allocated).
int bridge_request_begin() {
    httpd_conn* hc = bridge_state.current_conn;
    bridge_drop_output();
    bridge_state.seen_content_length = 0;
    bridge_state.seen_connection = 0;
    bridge_state.output_failed = 0;

    sapi_request_info& ri = SG(request_info);
    ri.query_string = strdup(hc->url_query);
    ri.path_translated = join(hc->server->cwd, hc->file_path);
    ri.request_uri = join("/", hc->request_path);
    ri.request_method = method_name(hc->method_code);
    // The interpreter carries the last request's code and exit status over otherwise.
    SG(sapi_headers).http_response_code = 200;
    EG(exit_status) = 0;
    ri.content_type = strdup(hc->content_type_hdr);
    ri.content_length = hc->content_length_hdr == -1 ? 0 : hc->content_length_hdr;
    bridge_state.post_remaining = static_cast<uint64_t>(ri.content_length);
    if (ri.query_string == nullptr || ri.path_translated == nullptr || ri.request_uri == nullptr ||
        ri.content_type == nullptr) {
        free_request_strings();
        return -1;
    }

    php_handle_auth_data(hc->authorization_hdr);
    log_client_save_identity(&server_log_identity);
    bridge_state.serving = 1;
    return 0;
}

void bridge_execute(int show_source) {
    if (php_request_startup() == FAILURE) {
        // Nothing goes out for a request that never started, but the interpreter's half-made
        // request state is still taken down so that the next request starts clean.
        bridge_state.serving = 0;
        php_request_shutdown(nullptr);
        log_client_keep_socket(0);
        return;
    }
    if (show_source) {
        zend_syntax_highlighter_ini colours;
        php_get_highlight_struct(&colours);
        zend_try {
            highlight_file(SG(request_info).path_translated, &colours);
        }
        zend_end_try();
    } else {
        zend_file_handle script;
        zend_stream_init_filename(&script, SG(request_info).path_translated);
        php_execute_script(&script);
        zend_destroy_file_handle(&script);
    }
    php_request_shutdown(nullptr);
    log_client_keep_socket(0);
}

// Every bailout of a request lands within it, on the script stack.
void bridge_execute_on_script_stack(void* show_source) {
    bridge_execute(*static_cast<int*>(show_source));
}

void bridge_request_end() {
    bridge_drop_output();
    free_request_strings();
    bridge_state.serving = 0;
    // A script's openlog, or the interpreter's own for error_log=syslog ("php", no process id,
    // LOG_USER), would otherwise retag every later line of the server.
    log_client_restore_identity(&server_log_identity);
}

} // namespace

void bridge_init() {
    const char* ini_path = getenv("PHP_INI_PATH");

    zend_signal_startup();
    sapi_startup(&bridge_sapi_module);

    // sapi_startup clears the settings members, so they are set between it and the start-up.
    if (ini_path != nullptr) {
        bridge_sapi_module.php_ini_path_override = const_cast<char*>(ini_path);
    } else {
        const char* rc = getenv("PHPRC");
        if (rc != nullptr && rc[0] != '\0') {
            char* with_rc = static_cast<char*>(malloc(strlen(rc) + 1 + sizeof default_search_path));
            if (with_rc != nullptr) {
                strcpy(with_rc, rc);
                strcat(with_rc, ":");
                strcat(with_rc, default_search_path);
                ini_search_path = with_rc;
            }
        }
        bridge_sapi_module.php_ini_path_override =
            ini_search_path != nullptr ? ini_search_path : default_search_path;
    }
    bridge_sapi_module.php_ini_ignore = 1;
    bridge_sapi_module.ini_defaults = bridge_ini_defaults;
    bridge_sapi_module.ini_entries = extension_entries;

    if (bridge_sapi_module.startup(&bridge_sapi_module) != 0) {
        syslog(LOG_CRIT, "the PHP interpreter could not be started");
        return;
    }
    guard_missing_zone_data();
    post_limit = read_post_limit();
    struct stat st;
    settings_file_known = php_ini_opened_path != nullptr && stat(php_ini_opened_path, &st) == 0;
    if (settings_file_known) {
        settings_file_dev = st.st_dev;
        settings_file_ino = st.st_ino;
    }
    check_zone_first("date", &unguarded_date, zone_checked_date);
    check_zone_first("idate", &unguarded_idate, zone_checked_idate);
    script_stack_init();
    // The start-up clears it; while set, the interpreter reads bodies and cookies through us.
    SG(server_context) = reinterpret_cast<void*>(1);
}

bool bridge_is_settings_file(const struct stat* st) {
    return settings_file_known && st->st_dev == settings_file_dev &&
           st->st_ino == settings_file_ino;
}

void bridge_shutdown() {
    if (SG(server_context) == nullptr) return;
    bridge_sapi_module.shutdown(&bridge_sapi_module);
    sapi_shutdown();
    script_stack_release();
    SG(server_context) = nullptr;
    post_limit = 0;
    free(ini_search_path);
    ini_search_path = nullptr;
}

int bridge_own_memory(void** starts, size_t* lengths, int max) {
    if (SG(server_context) == nullptr) return 0;
    int n = 0;
    // The heap lives in its first block, which it keeps from request to request.
    if (n < max && is_zend_mm()) {
        const uintptr_t heap = reinterpret_cast<uintptr_t>(zend_mm_get_heap());
        starts[n] = reinterpret_cast<void*>(heap & ~(uintptr_t{ZEND_MM_CHUNK_SIZE} - 1));
        lengths[n] = ZEND_MM_CHUNK_SIZE;
        ++n;
    }
    if (n < max && script_stack_mapping(&starts[n], &lengths[n])) ++n;
    return n;
}

int bridge_request(httpd_conn* hc, int show_source) {
    return bridge_handle_request(hc, show_source);
}

int bridge_handle_request(httpd_conn* hc, int show_source) {
    if (SG(server_context) == nullptr) {
        // No interpreter is running: the script cannot be run, and must not be sent as a file.
        send_error(hc, 500, internal_error_title, "", internal_error_text, hc->raw_url);
        return -1;
    }
    bridge_state.current_conn = hc;
    hc->sent_bytes = 0;

    if (hc->content_length_hdr != -1 || hc->body_chunked) {
        // A request with a body is never kept alive, and is drained before close.
        hc->persistent = 0;
        hc->linger_on_close = 1;
        if (hc->body_chunked && hc->content_length_hdr == -1) {
            // Its length is known once it is all in; one longer than the limit is not kept.
            hc->body_limit = post_limit;
            hc->body_pending = 1;
            return 0;
        }
        if (static_cast<int64_t>(hc->recv_len) - hc->scan_pos < hc->content_length_hdr &&
            !bridge_body_over_limit(hc)) {
            hc->body_pending = 1;
            return 0;
        }
    }

    if (bridge_request_begin() != 0) {
        syslog(LOG_ERR, "out of memory for the PHP request of %.80s", hc->file_path);
        hc->persistent = 0;
        send_error(hc, 500, internal_error_title, "", internal_error_text, hc->raw_url);
        return 0;
    }
    // The head and the script's many small writes are sent as full segments, and the rest as
    // soon as the script has ended: otherwise a body written after its head waits for the
    // client's delayed acknowledgement, on every request of a kept connection.
    set_cork(hc->socket_fd, 1);
    script_stack_run(bridge_execute_on_script_stack, &show_source);
    (void)bridge_send_gathered(0);
    set_cork(hc->socket_fd, 0);

    // Also covers a request for which no head went out.
    if (!bridge_state.seen_content_length || bridge_state.seen_connection) hc->persistent = 0;

    bridge_hand_over_output(hc);
    bridge_request_end();
    return 0;
}

void bridge_take_over_connection() {
    if (bridge_state.serving) bridge_state.current_conn->file_map = FILE_MAP_TAKEN_OVER;
}

int bridge_current_fd() {
    return bridge_state.serving ? bridge_state.current_conn->socket_fd : -1;
}

void bridge_set_close_hook(int (*hook)(int socket)) {
    bridge_state.close_hook = hook;
}

void bridge_connection_closed(int fd) {
    if (bridge_state.close_hook != nullptr) (void)bridge_state.close_hook(fd);
}

bool bridge_body_over_limit(const httpd_conn* hc) {
    return post_limit > 0 && hc->content_length_hdr > post_limit;
}
