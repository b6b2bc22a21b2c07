// The pid file: opened during start-up, written only once start-up has succeeded, and removed
// when the server ends, so that it never names a process that is not the running server.
#pragma once

// Opens (or creates) the file at this absolute path without changing what it holds. Called
// while the name still means what the operator meant: before any change of root, with the
// start-up privileges. 0, or -1 with errno set.
int pid_file_open(const char* path);
// Start-up succeeded: the file now holds this process's id. 0, or -1 with errno set.
int pid_file_write();
// Start-up failed: a file this start created goes again; one that was there stays as it was.
void pid_file_abandon();
// The server ends: the file goes when it still is ours and holds our id. Where it cannot be
// removed (a changed root, or a directory the run-as user may not write), it is emptied.
void pid_file_remove();
