#include "server/file_cache.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include "server/http_date.h"

namespace {

constexpr int initial_table_size = 1024;
constexpr long initial_expire_age = 600;
constexpr long min_expire_age = 60;
constexpr long max_expire_age = 1800;
constexpr int max_spare_maps = 100;
// Stands in for the mapping of an empty file; nothing is ever read there.
void* const empty_file_addr = reinterpret_cast<void*>(5);

Map* active_maps = nullptr;
Map* spare_maps = nullptr;
int maps_allocated = 0;
int maps_active = 0;
int maps_free = 0;

Map** map_table = nullptr;
int map_table_size = initial_table_size;
unsigned map_table_mask = initial_table_size - 1;

long map_expire_age = initial_expire_age;

time_t current_second(const struct timeval* now) {
    return now != nullptr ? now->tv_sec : time(nullptr);
}

uint32_t hash_key(uint32_t inode, uint64_t device, int64_t file_size, time_t change_time) {
    uint32_t h = inode ^ 0x2b5a5u;
    h = (h * 33u) ^ static_cast<uint32_t>(device);
    h = (h * 33u) ^ static_cast<uint32_t>(file_size);
    h = (h * 33u) ^ static_cast<uint32_t>(change_time);
    return h & map_table_mask;
}

int add_hash(Map* m) {
    if (map_table == nullptr) return -1;
    uint32_t h = hash_key(m->inode, m->device, m->file_size, m->change_time);
    for (int i = 0; i < map_table_size; ++i) {
        uint32_t slot = (h + static_cast<uint32_t>(i)) & map_table_mask;
        if (map_table[slot] == nullptr) {
            map_table[slot] = m;
            m->table_slot = static_cast<int>(slot);
            m->hash_value = h;
            return 0;
        }
    }
    return -1;
}

// Inlined into its two callers, the request path's map and unmap.
[[gnu::always_inline]] inline Map* lookup_hash(uint32_t inode, uint64_t device, int64_t file_size,
                                               time_t change_time) {
    if (map_table == nullptr) return nullptr;
    uint32_t h = hash_key(inode, device, file_size, change_time);
    for (int i = 0; i < map_table_size; ++i) {
        Map* m = map_table[(h + static_cast<uint32_t>(i)) & map_table_mask];
        if (m == nullptr) return nullptr;
        if (m->hash_value == h && m->inode == inode && m->device == device &&
            m->file_size == file_size && m->change_time == change_time)
            return m;
    }
    return nullptr;
}

// The Map mmc_map_file handed out last, or null once it is released: a request gives back the
// Map it was just handed, and the next one often asks for the same file.
Map* last_map = nullptr;

// lookup_hash, asking last_map first. It is what the table finds exactly when it still sits in
// its slot and has the key: no two Maps in the table share a key.
[[gnu::always_inline]] inline Map* find_map(uint32_t inode, uint64_t device, int64_t file_size,
                                            time_t change_time) {
    Map* m = last_map;
    if (m != nullptr && map_table != nullptr && m->table_slot >= 0 &&
        m->table_slot < map_table_size && map_table[m->table_slot] == m && m->inode == inode &&
        m->device == device && m->file_size == file_size && m->change_time == change_time)
        return m;
    return lookup_hash(inode, device, file_size, change_time);
}

// Empties the Map's slot and re-enters the rest of its cluster, so that no later Map of the
// cluster sits behind a hole its probe would stop at.
void remove_hash(Map* m) {
    if (map_table == nullptr || m->table_slot < 0 || m->table_slot >= map_table_size ||
        map_table[m->table_slot] != m)
        return;
    uint32_t slot = static_cast<uint32_t>(m->table_slot);
    map_table[slot] = nullptr;
    for (int i = 1; i < map_table_size; ++i) {
        uint32_t next = (slot + static_cast<uint32_t>(i)) & map_table_mask;
        Map* moved = map_table[next];
        if (moved == nullptr) break;
        map_table[next] = nullptr;
        add_hash(moved); // cannot fail: its own slot is free again
    }
}

int check_hash_size() {
    if (map_table == nullptr) {
        map_table_size = initial_table_size;
    } else if (map_table_size >= 3 * maps_active) {
        return 0;
    } else {
        free(map_table);
        map_table = nullptr;
        do
            map_table_size *= 2;
        while (map_table_size < 6 * maps_active);
    }
    // A table rebuilt after a failed allocation must still have room for every active Map.
    if (map_table_size < 3 * maps_active)
        while (map_table_size < 6 * maps_active)
            map_table_size *= 2;
    map_table_mask = static_cast<unsigned>(map_table_size) - 1;

    map_table = static_cast<Map**>(calloc(static_cast<size_t>(map_table_size), sizeof(Map*)));
    if (map_table == nullptr) return -1;
    for (Map* m = active_maps; m != nullptr; m = m->next_map)
        if (add_hash(m) < 0) return -1;
    return 0;
}

void mmc_release_map(Map** link) {
    Map* m = *link;
    if (m->file_size > 0 && munmap(m->map_addr, static_cast<size_t>(m->file_size)) < 0)
        syslog(LOG_ERR, "munmap - %m");
    *link = m->next_map;
    remove_hash(m);
    if (m == last_map) last_map = nullptr;
    m->next_map = spare_maps;
    spare_maps = m;
    --maps_active;
    ++maps_free;
}

Map** link_to(const Map* target) {
    for (Map** link = &active_maps; *link != nullptr; link = &(*link)->next_map)
        if (*link == target) return link;
    return nullptr;
}

void format_last_modified(Map* m, time_t mtime) {
    static_assert(sizeof m->last_modified >= HTTP_DATE_SIZE, "room for any date");
    m->last_modified_len = format_file_date(mtime, m->last_modified);
}

void give_back_record(Map* m) {
    free(m);
    --maps_allocated;
}

} // namespace

void* mmc_map_file(const char* filename, const struct stat* status, const struct timeval* now,
                   int no_cache, const char** last_modified, int* last_modified_len) {
    struct stat own_status;
    if (status == nullptr) {
        if (stat(filename, &own_status) < 0) {
            syslog(LOG_ERR, "stat - %m");
            return nullptr;
        }
        status = &own_status;
    }
    time_t now_sec = current_second(now);

    if (check_hash_size() < 0) {
        syslog(LOG_ERR, "check_hash_size() failure");
        return nullptr;
    }

    uint32_t inode = static_cast<uint32_t>(status->st_ino);
    uint64_t device = static_cast<uint64_t>(status->st_dev);
    int64_t file_size = static_cast<int64_t>(status->st_size);
    time_t change_time = status->st_ctime;

    Map* m = find_map(inode, device, file_size, change_time);
    if (m != nullptr) {
        last_map = m;
        ++m->ref_count;
        m->last_use = now_sec;
        *last_modified = m->last_modified;
        *last_modified_len = m->last_modified_len;
        return m->map_addr;
    }

    // Never waits: a FIFO put in the file's place since it was looked at must not hold up the
    // loop (mapping it then fails).
    int fd = open(filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        syslog(LOG_ERR, "open - %m");
        return nullptr;
    }

    if (spare_maps != nullptr) {
        m = spare_maps;
        spare_maps = m->next_map;
        --maps_free;
    } else {
        m = static_cast<Map*>(malloc(sizeof(Map)));
        if (m == nullptr) {
            close(fd);
            syslog(LOG_ERR, "out of memory allocating a Map");
            return nullptr;
        }
        ++maps_allocated;
    }

    m->inode = inode;
    m->device = device;
    m->file_size = file_size;
    m->change_time = change_time;
    m->ref_count = 1;
    m->last_use = now_sec;
    m->no_cache = no_cache ? 1 : 0;
    m->table_slot = -1;
    m->hash_value = 0;
    m->next_map = nullptr;

    if (file_size > 0) {
        void* addr = MAP_FAILED;
        if (static_cast<uint64_t>(file_size) <= SIZE_MAX)
            addr = mmap(nullptr, static_cast<size_t>(file_size), PROT_READ, MAP_SHARED, fd, 0);
        else
            errno = EFBIG;
        if (addr == MAP_FAILED) {
            syslog(LOG_ERR, "mmap - %m");
            close(fd);
            give_back_record(m);
            return nullptr;
        }
        m->map_addr = addr;
    } else {
        m->map_addr = empty_file_addr;
    }
    close(fd);

    if (add_hash(m) < 0) {
        syslog(LOG_ERR, "add_hash() failure");
        if (file_size > 0) munmap(m->map_addr, static_cast<size_t>(file_size));
        give_back_record(m);
        return nullptr;
    }

    m->next_map = active_maps;
    active_maps = m;
    ++maps_active;
    last_map = m;

    format_last_modified(m, status->st_mtime);
    *last_modified = m->last_modified;
    *last_modified_len = m->last_modified_len;
    return m->map_addr;
}

void mmc_unmap(void* addr, const struct stat* status, const struct timeval* now) {
    Map* m = nullptr;
    Map** link = nullptr;
    // The key names the very Map even when several share the address (empty files).
    if (status != nullptr) {
        Map* found =
            find_map(static_cast<uint32_t>(status->st_ino), static_cast<uint64_t>(status->st_dev),
                     static_cast<int64_t>(status->st_size), status->st_ctime);
        if (found != nullptr && found->map_addr == addr) m = found;
    }
    if (m == nullptr) {
        // Among Maps sharing the address, one with users is the one being given back: an idle
        // one must not hide it, or its count would never drop.
        Map** first = nullptr;
        for (Map** l = &active_maps; *l != nullptr; l = &(*l)->next_map) {
            if ((*l)->map_addr != addr) continue;
            if (first == nullptr) first = l;
            if ((*l)->ref_count > 0) {
                link = l;
                break;
            }
        }
        if (link == nullptr) link = first;
        if (link == nullptr) {
            syslog(LOG_ERR, "mmc_unmap failed to find entry!");
            return;
        }
        m = *link;
    }

    if (m->ref_count <= 0) {
        syslog(LOG_ERR, "mmc_unmap found zero or negative refcount!");
        return;
    }
    --m->ref_count;
    if (m->ref_count == 0 && m->no_cache == 1) {
        if (link == nullptr) link = link_to(m);
        if (link != nullptr) {
            mmc_release_map(link);
            return;
        }
    }
    m->last_use = current_second(now);
}

void mmc_sweep(const struct timeval* now) {
    time_t now_sec = current_second(now);
    for (Map** link = &active_maps; *link != nullptr;) {
        Map* m = *link;
        if (m->ref_count == 0 && now_sec - m->last_use >= map_expire_age)
            mmc_release_map(link); // *link is now the Map that followed
        else
            link = &m->next_map;
    }

    // Many Maps left: expire sooner to bound memory; few: keep them longer.
    if (maps_active > 2000) {
        map_expire_age = map_expire_age * 2 / 3;
        if (map_expire_age < min_expire_age) map_expire_age = min_expire_age;
    } else if (maps_active < 1000) {
        map_expire_age = map_expire_age * 5 / 4;
        if (map_expire_age > max_expire_age) map_expire_age = max_expire_age;
    }

    while (maps_free > max_spare_maps) {
        Map* m = spare_maps;
        spare_maps = m->next_map;
        free(m);
        --maps_free;
        --maps_allocated;
    }
}

void mmc_shutdown() {
    while (active_maps != nullptr)
        mmc_release_map(&active_maps);
    while (spare_maps != nullptr) {
        Map* m = spare_maps;
        spare_maps = m->next_map;
        free(m);
        --maps_free;
        --maps_allocated;
    }
}

void mmc_reset() {
    mmc_shutdown();
    free(map_table);
    map_table = nullptr;
    map_table_size = initial_table_size;
    map_table_mask = initial_table_size - 1;
    map_expire_age = initial_expire_age;
}

void mmc_report_stats(long /*secs*/) {
    syslog(LOG_NOTICE,
           "  map cache - %d allocated, %d active, %d free; hash size: %d; expire age: %ld",
           maps_allocated, maps_active, maps_free, map_table_size, map_expire_age);
    if (maps_active + maps_free != maps_allocated) syslog(LOG_ERR, "map counts don't add up!");
}

mmc_counts mmc_get_counts() {
    return mmc_counts{maps_allocated, maps_active, maps_free, map_table_size, map_expire_age};
}

uint32_t mmc_hash(uint32_t inode, uint64_t device, int64_t file_size, time_t change_time) {
    return hash_key(inode, device, file_size, change_time);
}

const Map* mmc_lookup(uint32_t inode, uint64_t device, int64_t file_size, time_t change_time) {
    return lookup_hash(inode, device, file_size, change_time);
}
