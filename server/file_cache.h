// Map cache: one shared read-only mapping per file identity, reference-counted, expired by age.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>

struct Map {
    uint32_t inode;
    uint64_t device;
    int64_t file_size;
    time_t change_time;
    int ref_count;
    time_t last_use;
    void* map_addr;
    uint32_t hash_value;
    int table_slot;
    Map* next_map;
    unsigned char no_cache;
    int last_modified_len;
    char last_modified[100];
};

// now may be NULL (the current second is read). Each address handed out is given back once.
void* mmc_map_file(const char* filename, const struct stat* status, const struct timeval* now,
                   int no_cache, const char** last_modified, int* last_modified_len);
void mmc_unmap(void* addr, const struct stat* status, const struct timeval* now);
void mmc_sweep(const struct timeval* now);
void mmc_shutdown();
// mmc_shutdown, and the table and the expire age back to those of a new process: for tests,
// which run one after another in one process.
void mmc_reset();
void mmc_report_stats(long secs);

// Read-only views for tests and diagnostics.
struct mmc_counts {
    int maps_allocated;
    int maps_active;
    int maps_free;
    int map_table_size;
    long map_expire_age;
};
mmc_counts mmc_get_counts();
// The key's home slot under the current table size.
uint32_t mmc_hash(uint32_t inode, uint64_t device, int64_t file_size, time_t change_time);
// The active Map with this key as the table finds it, or NULL.
const Map* mmc_lookup(uint32_t inode, uint64_t device, int64_t file_size, time_t change_time);
