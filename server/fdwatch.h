// Descriptor watcher: each descriptor watched for reading or writing with a client. Waits with
// epoll where the kernel has it and with poll() otherwise; both report the same readiness in the
// same order.
#pragma once

enum { FDW_READ = 0, FDW_WRITE = 1 };

int fdwatch_init();
void fdwatch_add(int fd, void* client, int direction);
void fdwatch_remove(int fd);
// fdwatch_remove then fdwatch_add in one step, with the same outcome; the kernel's interest is
// changed in place rather than dropped and made again.
void fdwatch_turn(int fd, void* client, int direction);
int fdwatch(long timeout_ms);
int fdwatch_is_ready(int fd);
void* fdwatch_ready_client(int i);
void fdwatch_report_stats(long secs);

enum { FDW_BACKEND_EPOLL = 0, FDW_BACKEND_POLL = 1 };
// The back-end that the next fdwatch_init sets up (epoll unless told otherwise); poll is taken
// whenever epoll cannot be had.
void fdwatch_choose_backend(int backend);
// The back-end that the last fdwatch_init set up.
int fdwatch_backend();
