// Command line and configuration file: process-wide settings read once at start-up.
#pragma once

#include <cstddef>

inline constexpr const char SERVER_SOFTWARE[] = "velqor/2.21b PHP/20030920";

// argv[0] as invoked; set by the main program before read_command_line.
extern const char* program_name;

extern int opt_debug;
extern int opt_port;
extern const char* opt_dir;
extern int opt_chroot;
extern int opt_log_off;
extern int opt_skip_symlink_check;
extern int opt_vhost;
extern int opt_globalpasswd;
extern const char* opt_cgipat;
extern const char* opt_phppat;
extern const char* opt_phpspat;
extern const char* opt_urlpat;
extern int opt_noemptyreferers;
extern const char* opt_localpat;
extern const char* opt_logfile;
extern const char* opt_throttle_file;
extern const char* opt_host;
extern const char* opt_pidfile;
extern const char* opt_user;
extern const char* opt_charset;

void read_command_line(int argc, char** argv);
[[noreturn]] void print_usage_and_exit();
void read_config_file(const char* filename);
void require_option_value(const char* keyword, const char* value);
void forbid_option_value(const char* keyword, const char* value);
char* copy_option_string(const char* text);
void resolve_listen_addresses(void* v4_buf, size_t v4_size, int* v4_found, void* v6_buf,
                              size_t v6_size, int* v6_found);
