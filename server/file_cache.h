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
void mmc_report_stats(long secs);
