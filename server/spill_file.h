// Unlinked temporary files for what a connection may not keep in memory, and the held output
// of a script that lies in one.
#pragma once

#include <cstddef>
#include <cstdint>

struct httpd_conn;

// The held output a script's connection keeps in memory; the rest waits in its spill file.
inline constexpr int HELD_OUTPUT_MEMORY = 1 << 20;
// The most of a spill file in memory at once while it is sent: a connection's reply buffer,
// once all of its output is in the file.
inline constexpr int HELD_OUTPUT_WINDOW = 64 << 10;

// The directory of every temporary file: TMPDIR as the server found it at start-up (dir, read
// before a script could change the environment), "/tmp" when that is unset or no usable
// absolute path (logged). With a change of root the name means a directory inside it.
void set_temporary_directory(const char* dir);
const char* temporary_directory();

// A new unlinked, close-on-exec temporary file named name_prefix and six random characters in
// that directory; -1 with errno when none can be had.
int open_unlinked_temporary(const char* name_prefix);

// Such a file for a connection's held output ("velqor.output."). Each open one takes a
// descriptor that the connection table counts as a connection's: with the table full, the file
// is refused (EMFILE). Closed by close_spill_file.
int open_spill_file();
// The connection table's counts of entries in use and of entries, which the spill files share.
void count_spill_files_against(const int* in_use, const int* capacity);
void close_spill_file(int fd);
int spill_files_open();

// Appends n bytes; returns how many went in (fewer than n only with errno set).
size_t append_to_spill_file(int fd, const char* data, size_t n);
