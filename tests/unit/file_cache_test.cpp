/*
 * Exercises a process-wide cache of memory-mapped files through its mmc_ functions, using real
 * files in a temporary directory made for each test. The cache state lives outside the fixture, so
 * SetUp resets it before a case and TearDown shuts it down afterwards. Time is passed in as plain
 * seconds, which lets a test reach an expiry without waiting. Most cases map a file, give it back
 * or leave it in use, perhaps sweep, and then compare the counters, the Map record and the
 * kernel's view of the address.
 */
#include "server/file_cache.h"

#include "tests/support/syslog_catcher.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

struct timeval at(time_t second) {
    struct timeval tv;
    tv.tv_sec = second;
    tv.tv_usec = 0;
    return tv;
}

// mincore() refuses ranges that hold no mapping, which tells a released mapping apart.
bool is_mapped(const void* addr, size_t len) {
    // mincore() needs a page-aligned start, so the address is rounded down to its page. The vector
    // takes one byte per page, with two spare for partial pages: 11 bytes on 4096-byte pages give
    // 0 + 2 entries.
    long page = sysconf(_SC_PAGESIZE);
    uintptr_t start = reinterpret_cast<uintptr_t>(addr) & ~static_cast<uintptr_t>(page - 1);
    std::vector<unsigned char> pages(len / static_cast<size_t>(page) + 2);
    // Success alone is the answer. The bytes in pages say whether each page is resident, and a
    // mapped page may well not be.
    return mincore(reinterpret_cast<void*>(start), len, pages.data()) == 0;
}

// The count includes ".", ".." and the descriptor opendir() itself holds, so three open
// descriptors give 6. The extras are the same on each call, so compare two counts rather than
// reading one as an absolute number.
int open_fd_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

// Looks a Map up by its full key: inode, device, size and change time. The lookup takes no
// reference, so tests can call it without disturbing ref_count. The result points at the cache's
// own record, which lets a test watch later calls change it, but it must not be used after that
// Map is released.
const Map* find(const struct stat& st) {
    return mmc_lookup(static_cast<uint32_t>(st.st_ino), static_cast<uint64_t>(st.st_dev),
                      st.st_size, st.st_ctime);
}

// A marker to compare with, not memory to read: nothing may be dereferenced through it.
void* const empty_addr = reinterpret_cast<void*>(5);

// Fixture whose helpers wrap the mmc_ calls with a time in seconds. googletest builds a new object
// for each test, so made_ and last_modified_ start afresh, whereas the cache does not and has to
// be reset explicitly.
class FileCache : public ::testing::Test {
  protected:
    void SetUp() override {
        mmc_reset(); // whatever earlier tests left, every case starts from a new process's cache
        // mkdtemp() writes the chosen name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/velqor-file-cache-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override {
        mmc_shutdown();
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Several tests start from the state of a new process, which SetUp gives them.
    static void require_fresh_process() {
        // These are the starting values that the growth and expire-age tests calculate from. A
        // fatal assertion returns from this helper alone, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test too.
        mmc_counts c = mmc_get_counts();
        ASSERT_EQ(c.map_table_size, 1024);
        ASSERT_EQ(c.map_expire_age, 600);
    }

    // Writes the file and, if asked, takes its status after the close, when size and times are
    // settled. O_TRUNC keeps the inode of an existing file, so writing a name again changes the
    // contents under the same inode; RewrittenFileGetsItsOwnMap depends on that.
    std::string make_file(const std::string& name, const std::string& contents,
                          struct stat* st = nullptr) {
        std::string path = dir_ + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(write(fd, contents.data(), contents.size()),
                  static_cast<ssize_t>(contents.size()));
        close(fd);
        if (st != nullptr) {
            EXPECT_EQ(stat(path.c_str(), st), 0);
        }
        return path;
    }

    // Maps n distinct small files and keeps them in use.
    void map_many(int n, time_t now) {
        struct timeval tv = at(now);
        for (int i = 0; i < n; ++i) {
            // made_ runs on across calls, so a test that calls this several times still gets new
            // files. A repeated name would reuse an inode and might share a Map, leaving the
            // active count short.
            std::string path = make_file("many" + std::to_string(made_++), "x");
            const char* lm;
            int len;
            // With a null status the cache stats the path itself. The address is dropped on
            // purpose: nothing gives these Maps back, so sweeps leave them alone and the active
            // count stays exact.
            ASSERT_NE(mmc_map_file(path.c_str(), nullptr, &tv, 0, &lm, &len), nullptr) << path;
        }
    }

    // Maps path at the given second; st may be null. The date is copied into last_modified_ only
    // on success, because after a failure lm may still be null and len -1, which would turn into a
    // huge size.
    void* map(const std::string& path, const struct stat* st, time_t now, int no_cache = 0) {
        struct timeval tv = at(now);
        const char* lm = nullptr;
        int len = -1;
        void* addr = mmc_map_file(path.c_str(), st, &tv, no_cache, &lm, &len);
        last_modified_ = addr != nullptr ? std::string(lm, static_cast<size_t>(len)) : "";
        return addr;
    }

    // st may be null, in which case the cache has to find the Map by address alone.
    void unmap(void* addr, const struct stat* st, time_t now) {
        struct timeval tv = at(now);
        mmc_unmap(addr, st, &tv);
    }

    void sweep(time_t now) {
        struct timeval tv = at(now);
        mmc_sweep(&tv);
    }

    std::string dir_;
    std::string last_modified_;
    int made_ = 0;
};

TEST_F(FileCache, HashOfTheWorkedKeyUsesTheLow32Bits) {
    ASSERT_NO_FATAL_FAILURE(require_fresh_process());
    EXPECT_EQ(mmc_hash(12, 0x301, 4096, 999), 47u);
    // Only the low 32 bits of the wide key fields enter the hash.
    EXPECT_EQ(mmc_hash(12, 0x301 | (uint64_t{7} << 40), 4096 + (int64_t{1} << 32),
                       999 + (time_t{1} << 33)),
              47u);
}

TEST_F(FileCache, ConcurrentUsersShareOneMappingAndIdleMapStays) {
    struct stat st;
    std::string path = make_file("page.html", "hello world", &st);

    void* first = map(path, &st, 1000);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(memcmp(first, "hello world", 11), 0);

    // With the file gone an open would fail: the second user must be served from the Map.
    ASSERT_EQ(unlink(path.c_str()), 0);
    void* second = map(path, &st, 1005);
    EXPECT_EQ(second, first);
    const Map* m = find(st);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ref_count, 2);
    // Sharing a Map moves last_use forward to the newest request, and giving it back does so as
    // well, so idle time is counted from the last activity.
    EXPECT_EQ(m->last_use, 1005);
    EXPECT_EQ(mmc_get_counts().maps_active, 1);
    EXPECT_EQ(mmc_get_counts().maps_allocated, 1);

    unmap(first, &st, 1010);
    EXPECT_EQ(m->ref_count, 1);
    unmap(second, &st, 1020);
    EXPECT_EQ(m->ref_count, 0);
    EXPECT_EQ(m->last_use, 1020);
    EXPECT_EQ(mmc_get_counts().maps_active, 1);
    EXPECT_TRUE(is_mapped(first, 11));
    // The file has no name and no user by now, yet the bytes are readable because the mapping
    // itself keeps the inode's data alive.
    EXPECT_EQ(memcmp(first, "hello world", 11), 0);
}

TEST_F(FileCache, SweepReleasesIdleMapsExactlyAtTheExpireAge) {
    struct stat idle_st, busy_st;
    std::string idle = make_file("idle", "idle bytes", &idle_st);
    std::string busy = make_file("busy", "busy bytes", &busy_st);
    void* idle_addr = map(idle, &idle_st, 1000);
    // Mapped earlier than the idle file and not given back, so its reference is all that protects
    // it from the sweeps below.
    void* busy_addr = map(busy, &busy_st, 900);
    ASSERT_NE(idle_addr, nullptr);
    ASSERT_NE(busy_addr, nullptr);
    unmap(idle_addr, &idle_st, 1000);

    long age = mmc_get_counts().map_expire_age;
    // At 1599 the Map has been idle for 599 seconds against an age of 600 and stays. The sweep
    // then raises the age to 750.
    sweep(1000 + age - 1);
    EXPECT_EQ(mmc_get_counts().maps_active, 2);
    EXPECT_TRUE(is_mapped(idle_addr, 10));

    // That sweep lengthened the age, and the new age already applies to the next sweep.
    ASSERT_GT(mmc_get_counts().map_expire_age, age);
    sweep(1000 + age);
    EXPECT_EQ(mmc_get_counts().maps_active, 2);
    // The sweep at 1600 raised the age again, from 750 to 937, so this one runs at 1937 with
    // exactly 937 idle seconds. Release happens at equality, and it is judged by the age in force
    // before the same sweep raises it to 1171.
    sweep(1000 + mmc_get_counts().map_expire_age);
    EXPECT_EQ(mmc_get_counts().maps_active, 1);
    EXPECT_EQ(mmc_get_counts().maps_free, 1);
    EXPECT_EQ(find(idle_st), nullptr);
    EXPECT_FALSE(is_mapped(idle_addr, 10));

    // A Map in use is never swept, however old.
    EXPECT_NE(find(busy_st), nullptr);
    EXPECT_EQ(memcmp(busy_addr, "busy bytes", 10), 0);
}

TEST_F(FileCache, NoCacheMapIsReleasedWithItsLastUser) {
    // Both ways of finding the Map on release are tried: by key when a status is given, by address
    // when it is null.
    for (bool with_status : {true, false}) {
        SCOPED_TRACE(with_status ? "given back with its status" : "given back by address");
        struct stat st;
        std::string path = make_file("nc", "no cache please", &st);
        void* addr = map(path, &st, 2000, 1);
        ASSERT_NE(addr, nullptr);
        // Joining with an ordinary request does not clear the no-cache mark, so the Map still goes
        // when the count reaches zero.
        void* shared = map(path, &st, 2001, 0); // an ordinary request shares it
        EXPECT_EQ(shared, addr);

        unmap(shared, with_status ? &st : nullptr, 2002);
        EXPECT_EQ(mmc_get_counts().maps_active, 1);
        unmap(addr, with_status ? &st : nullptr, 2003);
        mmc_counts c = mmc_get_counts();
        // The release is immediate, with no sweep involved. The record moves to the free list, so
        // it still counts as allocated.
        EXPECT_EQ(c.maps_active, 0);
        EXPECT_EQ(c.maps_free, 1);
        EXPECT_EQ(c.maps_allocated, 1);
        EXPECT_EQ(find(st), nullptr);
        EXPECT_FALSE(is_mapped(addr, 15));
        // Drops the spare record, so that the second round again expects one allocated and one
        // free.
        mmc_shutdown();
    }
}

TEST_F(FileCache, NoCacheRequestLeavesAnOrdinaryMapCached) {
    struct stat st;
    std::string path = make_file("cached", "ordinary", &st);
    void* addr = map(path, &st, 3000, 0);
    // The request that creates the Map decides the mark. A later no-cache request shares the Map
    // as it is, so it outlives both users.
    void* nc = map(path, &st, 3001, 1);
    EXPECT_EQ(nc, addr);
    unmap(nc, &st, 3002);
    unmap(addr, &st, 3003);
    EXPECT_EQ(mmc_get_counts().maps_active, 1);
    const Map* m = find(st);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ref_count, 0);
    EXPECT_EQ(m->no_cache, 0);
    EXPECT_TRUE(is_mapped(addr, 8));
}

TEST_F(FileCache, RewrittenFileGetsItsOwnMap) {
    struct stat old_st;
    std::string path = make_file("doc", "version 1", &old_st);
    void* old_addr = map(path, &old_st, 4000);
    ASSERT_NE(old_addr, nullptr);
    unmap(old_addr, &old_st, 4000);

    struct stat new_st;
    // Same inode, same device and the same nine bytes of length: change time is the one key field
    // left to tell the two versions apart.
    make_file("doc", "version 2", &new_st);
    // The clock may not have moved on since the first write; the kernel's next second stands in.
    new_st.st_ctime = old_st.st_ctime + 1;
    void* new_addr = map(path, &new_st, 4100);
    ASSERT_NE(new_addr, nullptr);
    EXPECT_NE(new_addr, old_addr);
    EXPECT_EQ(memcmp(new_addr, "version 2", 9), 0);
    EXPECT_EQ(mmc_get_counts().maps_active, 2);

    // The old Map expires once idle for long enough; the new one in use stays.
    sweep(4000 + mmc_get_counts().map_expire_age);
    EXPECT_EQ(find(old_st), nullptr);
    ASSERT_NE(find(new_st), nullptr);
    EXPECT_EQ(find(new_st)->map_addr, new_addr);
    EXPECT_EQ(mmc_get_counts().maps_active, 1);
}

TEST_F(FileCache, EmptyFileGetsTheFixedAddressAndADate) {
    struct stat st;
    std::string path = make_file("empty", "", &st);
    int fds = open_fd_count();
    // mmap() rejects a zero length, so an empty file cannot have a real mapping. It still takes a
    // Map record, with references and counts like any other.
    void* addr = map(path, &st, 5000, 1);
    EXPECT_EQ(addr, empty_addr);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_FALSE(last_modified_.empty());
    EXPECT_EQ(mmc_get_counts().maps_active, 1);
    unmap(addr, &st, 5001);
    EXPECT_EQ(mmc_get_counts().maps_active, 0);
    EXPECT_EQ(mmc_get_counts().maps_free, 1);
}

// Every empty file has address 5; the Map counted down must be the one being given back.
TEST_F(FileCache, EmptyFilesSharingTheAddressCountDownTheRightMap) {
    for (bool with_status : {true, false}) {
        SCOPED_TRACE(with_status ? "given back with its status" : "given back by address");
        struct stat idle_st, nc_st;
        std::string idle = make_file("empty-idle", "", &idle_st);
        std::string nc = make_file("empty-nocache", "", &nc_st);
        // The idle Map is the newer one, so a walk by address meets it first.
        ASSERT_EQ(map(nc, &nc_st, 6001, 1), empty_addr);
        ASSERT_EQ(map(idle, &idle_st, 6002, 0), empty_addr);
        unmap(empty_addr, &idle_st, 6002);
        const Map* idle_map = find(idle_st);
        ASSERT_NE(idle_map, nullptr);
        ASSERT_EQ(idle_map->ref_count, 0);

        // Without a status the address matches both Maps, so the walk has to pass the idle one,
        // whose count is already 0, and reach the one in use.
        unmap(empty_addr, with_status ? &nc_st : nullptr, 6003);
        EXPECT_EQ(find(nc_st), nullptr) << "the no-cache Map was not given back";
        EXPECT_EQ(find(idle_st), idle_map);
        EXPECT_EQ(idle_map->ref_count, 0);
        // An unchanged last_use shows that the idle Map was not touched at all, not merely that
        // its count came out right.
        EXPECT_EQ(idle_map->last_use, 6002);
        EXPECT_EQ(mmc_get_counts().maps_active, 1);
        mmc_shutdown();
    }
}

TEST_F(FileCache, UnmapOfUnknownAddressOrIdleMapChangesNothing) {
    struct stat st, other_st;
    std::string path = make_file("known", "known bytes", &st);
    make_file("other", "other", &other_st);
    void* addr = map(path, &st, 7000);
    ASSERT_NE(addr, nullptr);
    const Map* m = find(st);
    ASSERT_NE(m, nullptr);

    char unknown;
    unmap(&unknown, nullptr, 7001);
    // The status names a real Map but the address is not its own, so a matching key is not enough
    // to count it down.
    unmap(&unknown, &st, 7002);
    unmap(addr, &other_st, 7003); // a status of another file falls back to the address
    EXPECT_EQ(m->ref_count, 0);
    // The time shows which call took effect. Had the one at 7001 or 7002 counted the Map down, it
    // would have been idle at 7003 and last_use would be older.
    EXPECT_EQ(m->last_use, 7003);

    unmap(addr, &st, 7004); // no users left
    EXPECT_EQ(m->ref_count, 0);
    EXPECT_EQ(m->last_use, 7003);
    mmc_counts c = mmc_get_counts();
    EXPECT_EQ(c.maps_active, 1);
    EXPECT_EQ(c.maps_allocated, 1);
    EXPECT_EQ(c.maps_free, 0);
}

TEST_F(FileCache, FailuresTakeNoReferenceAndLeaveNoDescriptor) {
    struct stat dir_st;
    ASSERT_EQ(stat(dir_.c_str(), &dir_st), 0);
    // The cache takes the size from the status it is given, so a forged one carries the directory
    // past the empty-file case to mmap().
    dir_st.st_size = 4096; // a directory opens read-only but cannot be mapped
    struct stat gone_st;
    std::string gone = make_file("gone", "soon gone", &gone_st);
    ASSERT_EQ(unlink(gone.c_str()), 0);
    // Put in a file's place after it was looked at: opening it must not wait for a writer.
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct stat fifo_st;
    ASSERT_EQ(stat(fifo.c_str(), &fifo_st), 0);
    // A FIFO reports size 0, which is the empty-file case with its fixed address. A nonzero size
    // makes the cache treat it as a file to map.
    fifo_st.st_size = 4096;

    // A spare record on hand: a failure must not lose it from the counts either.
    struct stat spare_st;
    std::string spare = make_file("spare", "spare", &spare_st);
    // A no-cache Map given back at once leaves its record on the free list.
    unmap(map(spare, &spare_st, 8000, 1), &spare_st, 8000);
    ASSERT_EQ(mmc_get_counts().maps_free, 1);

    struct Case {
        const char* what;
        std::string path;
        const struct stat* status;
    } cases[] = {
        {"stat fails", dir_ + "/missing", nullptr},
        {"open fails", gone, &gone_st},
        {"mmap fails", dir_, &dir_st},
        {"a FIFO", fifo, &fifo_st},
    };
    // The log client opens its socket with the first message; open it before counting.
    openlog("file_cache_test", LOG_NDELAY, LOG_USER);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fds = open_fd_count();
        mmc_counts before = mmc_get_counts();
        // SIGALRM ends the process by default, so a hang becomes a visible failure after ten
        // seconds.
        alarm(10); // a blocking open ends the test here
        EXPECT_EQ(map(c.path, c.status, 8001), nullptr);
        alarm(0);
        EXPECT_EQ(open_fd_count(), fds);
        mmc_counts after = mmc_get_counts();
        EXPECT_EQ(after.maps_active, 0);
        // Every allocated record must be either active or free; one taken for a failed request and
        // then forgotten would break this sum.
        EXPECT_EQ(after.maps_active + after.maps_free, after.maps_allocated);
        EXPECT_LE(after.maps_allocated, before.maps_allocated);
    }
    // The count falls from 1 to 0 because the failing request took the spare record and released
    // it for good instead of returning it to the free list.
    EXPECT_EQ(mmc_get_counts().maps_allocated, 0) << "the failed mmap gives its record back";
}

TEST_F(FileCache, LastModifiedIsGmtInTheCLocale) {
    struct stat st;
    std::string path = make_file("dated", "dated", nullptr);
    // The second entry is the modification time, which the date comes from. The status is read
    // afterwards, since utimensat() changes it.
    struct timespec times[2] = {{784111777, 0}, {784111777, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);

    // Day and month names differ in German; build that locale in the test's directory.
    std::string locales = dir_ + "/locales";
    std::string cmd = "localedef -i de_DE -f UTF-8 " + locales + "/de_DE.UTF-8 >/dev/null 2>&1";
    // Each step needs the one before it, and the chain stops at the first that fails. The test
    // then carries on in the C locale, where the expected string is the same.
    bool german = mkdir(locales.c_str(), 0755) == 0 && system(cmd.c_str()) == 0 &&
                  setenv("LOCPATH", locales.c_str(), 1) == 0 &&
                  setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;

    struct timeval tv = at(9000);
    const char* lm = nullptr;
    int len = -1;
    void* addr = mmc_map_file(path.c_str(), &st, &tv, 0, &lm, &len);
    // The locale and LOCPATH are restored before the first fatal assertion below, so a failure
    // cannot leave the process in German for later tests.
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    ASSERT_NE(addr, nullptr);
    EXPECT_STREQ(lm, "Sun, 06 Nov 1994 08:49:37 GMT");
    // The length leaves out the terminating null.
    EXPECT_EQ(len, 29);

    const char* again = nullptr;
    int again_len = -1;
    // The second request is served from the existing Map and must hand out the same date and
    // length.
    EXPECT_EQ(mmc_map_file(path.c_str(), &st, &tv, 0, &again, &again_len), addr);
    EXPECT_STREQ(again, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(again_len, 29);
    if (!german) std::cerr << "note: no German locale could be built; checked in C only\n";
}

TEST_F(FileCache, TableGrowsFrom1024To4096At342ActiveMaps) {
    ASSERT_NO_FATAL_FAILURE(require_fresh_process());
    // 342 is the first count whose triple, 1026, exceeds 1024. The table is still 1024 once the
    // 342nd Map is in and grows when one more is added, so the check sees the Maps that were
    // active before the new one.
    ASSERT_NO_FATAL_FAILURE(map_many(342, 10000));
    EXPECT_EQ(mmc_get_counts().map_table_size, 1024);
    struct stat st;
    std::string path = make_file("the343rd", "y", &st);
    ASSERT_NE(map(path, &st, 10001), nullptr);
    EXPECT_EQ(mmc_get_counts().map_table_size, 4096);
    EXPECT_EQ(mmc_get_counts().maps_active, 343);

    // Every Map is entered anew and found at its new home.
    for (int i = 0; i < 342; ++i) {
        struct stat each;
        ASSERT_EQ(stat((dir_ + "/many" + std::to_string(i)).c_str(), &each), 0);
        const Map* m = find(each);
        ASSERT_NE(m, nullptr) << i;
        // The stored hash has to agree with one worked out from the Map's own key fields, or the
        // Map would be looked for from the wrong home slot.
        EXPECT_EQ(m->hash_value, mmc_hash(m->inode, m->device, m->file_size, m->change_time));
    }
    EXPECT_NE(find(st), nullptr);
}

TEST_F(FileCache, ExpireAgeGrowsTo1800WithFewMaps) {
    ASSERT_NO_FATAL_FAILURE(require_fresh_process());
    ASSERT_NO_FATAL_FAILURE(map_many(999, 11000));
    std::vector<long> ages;
    for (int i = 1; i <= 6; ++i) {
        sweep(11000 + i);
        ages.push_back(mmc_get_counts().map_expire_age);
    }
    // Below 1000 active Maps each sweep multiplies the age by 5/4 in whole numbers: 600 gives 750,
    // then 937.5 is cut to 937. From 1463 the result would be 1828, so it is held at 1800.
    EXPECT_EQ(ages, (std::vector<long>{750, 937, 1171, 1463, 1800, 1800}));
}

TEST_F(FileCache, ExpireAgeShrinksTo60WithManyMaps) {
    ASSERT_NO_FATAL_FAILURE(require_fresh_process());
    ASSERT_NO_FATAL_FAILURE(map_many(2001, 12000));
    std::vector<long> ages;
    for (int i = 1; i <= 7; ++i) {
        sweep(12000 + i);
        ages.push_back(mmc_get_counts().map_expire_age);
    }
    // Above 2000 active Maps each sweep takes two thirds, rounded down: 600 gives 400, then 266.
    // From 78 the result would be 52, so it is held at 60.
    EXPECT_EQ(ages, (std::vector<long>{400, 266, 177, 118, 78, 60, 60}));
}

// Checks both edges of the middle band. 999 Maps raise the age to 750, 1000 and 2000 leave it
// there, and 2001 cut it to 500. The repeated sweep time shows that the age changes per sweep, not
// with the passing of time.
TEST_F(FileCache, ExpireAgeHoldsFrom1000To2000Maps) {
    ASSERT_NO_FATAL_FAILURE(require_fresh_process());
    struct Step {
        int add;
        long age_after_sweep;
    } steps[] = {{999, 750}, {1, 750}, {1000, 750}, {1, 500}};
    int active = 0;
    for (const Step& s : steps) {
        ASSERT_NO_FATAL_FAILURE(map_many(s.add, 13000));
        active += s.add;
        sweep(13001);
        EXPECT_EQ(mmc_get_counts().map_expire_age, s.age_after_sweep) << active << " active";
    }
}

TEST_F(FileCache, SweepKeepsAtMost100SpareRecords) {
    std::vector<std::string> paths;
    std::vector<void*> addrs;
    for (int i = 0; i < 101; ++i) {
        paths.push_back(make_file("spare" + std::to_string(i), "s"));
        // All 101 Maps are in use together, which forces 101 separate records. Giving each back
        // before mapping the next would reuse a single one.
        addrs.push_back(map(paths.back(), nullptr, 14000, 1));
        ASSERT_NE(addrs.back(), nullptr);
    }
    for (void* addr : addrs)
        unmap(addr, nullptr, 14001);
    // Giving Maps back puts no limit on the free list; the sweep does the trimming, and the
    // surplus record leaves the allocated count as well.
    EXPECT_EQ(mmc_get_counts().maps_free, 101);
    sweep(14002);
    mmc_counts c = mmc_get_counts();
    EXPECT_EQ(c.maps_free, 100);
    EXPECT_EQ(c.maps_allocated, 100);

    // A new Map reuses a spare record instead of allocating.
    ASSERT_NE(map(paths[0], nullptr, 14003), nullptr);
    c = mmc_get_counts();
    EXPECT_EQ(c.maps_free, 99);
    EXPECT_EQ(c.maps_allocated, 100);
}

// Maps placed in one cluster of the table; releasing one must keep every other reachable.
TEST_F(FileCache, ReleaseKeepsTheRestOfAClusterReachable) {
    // Closing the gap must respect home slots. With offsets {0, 1} the follower sits at its home,
    // 501, and moving it to 500 would put it before the point where its lookup starts. In the
    // mixed case the homes are 1023, 1023, 0, 1023 and the Maps fill slots 1023, 0, 1, 2; the
    // third may move to slot 0 but not to 1023.
    struct Case {
        const char* what;
        bool at_table_end;             // cluster starts at the last slot and wraps to slot 0
        std::vector<unsigned> offsets; // home slot of each Map, relative to the cluster start
        size_t released;
    } cases[] = {
        {"three on one home, first released", false, {0, 0, 0}, 0},
        {"three on one home, middle released", false, {0, 0, 0}, 1},
        {"wrapping cluster, first released", true, {0, 0, 0}, 0},
        {"follower at its own home", false, {0, 1}, 0},
        {"mixed wrapping cluster", true, {0, 0, 1, 0}, 0},
    };
    struct stat real;
    std::string path = make_file("shared-file", "cluster", &real);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read for each case because the start and the wrap depend on it: with 1024 slots the
        // cluster at the end starts at 1023, and offset 1 means slot 0.
        unsigned size = static_cast<unsigned>(mmc_get_counts().map_table_size);
        unsigned start = c.at_table_end ? size - 1 : 500;
        // Distinct change times give distinct keys for one real file; pick them by home slot.
        std::vector<struct stat> keys;
        time_t ct = 1;
        for (unsigned off : c.offsets) {
            struct stat st = real;
            do
                st.st_ctime = ++ct;
            // Tries change times until the hash lands on the wanted home. ct carries on from one
            // key to the next, so two keys with the same home still differ.
            while (mmc_hash(static_cast<uint32_t>(st.st_ino), static_cast<uint64_t>(st.st_dev),
                            st.st_size, st.st_ctime) != (start + off) % size);
            keys.push_back(st);
        }
        std::vector<void*> addrs;
        for (size_t i = 0; i < keys.size(); ++i) {
            // Only the Map to be released is marked no-cache, so giving it back empties its slot
            // at once, without a sweep.
            addrs.push_back(map(path, &keys[i], 15000, i == c.released ? 1 : 0));
            ASSERT_NE(addrs.back(), nullptr);
        }
        const Map* gone = find(keys[c.released]);
        ASSERT_NE(gone, nullptr);
        // Confirms the layout before the release: each Map takes the next slot in order of
        // arrival, so Map i is at start + i, wrapped at the table size.
        EXPECT_EQ(gone->table_slot, static_cast<int>((start + c.released) % size));

        unmap(addrs[c.released], &keys[c.released], 15001);
        EXPECT_EQ(find(keys[c.released]), nullptr);
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i == c.released) continue;
            const Map* m = find(keys[i]);
            ASSERT_NE(m, nullptr) << "Map " << i << " lost";
            EXPECT_EQ(m->map_addr, addrs[i]);
        }
        EXPECT_EQ(mmc_get_counts().maps_active, static_cast<int>(keys.size()) - 1);
        // Empties the table so that the next case builds its cluster among free slots.
        mmc_shutdown();
    }
}

TEST_F(FileCache, ShutdownReleasesEverythingInUseOrNot) {
    struct stat busy_st, idle_st, nc_st;
    std::string busy = make_file("busy", "in use", &busy_st);
    std::string idle = make_file("idle", "idle", &idle_st);
    std::string nc = make_file("nc", "spare", &nc_st);
    void* busy_addr = map(busy, &busy_st, 16000);
    void* idle_addr = map(idle, &idle_st, 16000);
    unmap(idle_addr, &idle_st, 16000);
    unmap(map(nc, &nc_st, 16000, 1), &nc_st, 16000); // leaves a spare record
    mmc_counts c = mmc_get_counts();
    // Two active Maps, one in use and one idle, plus the spare record make three.
    ASSERT_EQ(c.maps_allocated, 3);
    ASSERT_EQ(c.maps_free, 1);
    int table_size = c.map_table_size;

    mmc_shutdown();
    c = mmc_get_counts();
    EXPECT_EQ(c.maps_allocated, 0);
    EXPECT_EQ(c.maps_active, 0);
    EXPECT_EQ(c.maps_free, 0);
    // Shutdown keeps the table at its size, so it does not bring back the state of a new process;
    // SetUp calls mmc_reset() for that.
    EXPECT_EQ(c.map_table_size, table_size);
    EXPECT_FALSE(is_mapped(busy_addr, 6));
    EXPECT_FALSE(is_mapped(idle_addr, 4));
    EXPECT_EQ(find(busy_st), nullptr);
}

// A syslog datagram opens with <N>, where N is facility * 8 + severity, so the low three bits are
// the severity: <13> gives 5, LOG_NOTICE. atoi() stops at the closing bracket. Without a prefix
// the result is -1, which equals no severity.
int severity(const std::string& datagram) {
    if (datagram.empty() || datagram[0] != '<') return -1;
    return atoi(datagram.c_str() + 1) & 7;
}

TEST_F(FileCache, LogsStatisticsAndFailures) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    // Sends a known message first to learn whether syslog() reaches the catcher at all. If it does
    // not arrive, the checks below could not succeed and the test is skipped.
    syslog(LOG_NOTICE, "file cache log probe");
    if (catcher.wait_for("file cache log probe", 1000).empty())
        GTEST_SKIP() << "syslog() here is not the project's log client";

    ASSERT_NO_FATAL_FAILURE(require_fresh_process());
    struct stat st;
    std::string path = make_file("logged", "logged", &st);
    void* addr = map(path, &st, 17000);
    ASSERT_NE(addr, nullptr);
    // The expected line spells out the table size and age of a new process, hence the check for a
    // fresh state above.
    mmc_report_stats(0);
    std::string stats = catcher.wait_for(
        "  map cache - 1 allocated, 1 active, 0 free; hash size: 1024; expire age: 600");
    EXPECT_EQ(severity(stats), LOG_NOTICE) << stats;
    EXPECT_FALSE(catcher.seen("map counts don't add up!"));

    char unknown;
    unmap(&unknown, nullptr, 17001);
    // This release is valid and brings the count to zero, which sets up the next call to report a
    // zero refcount.
    unmap(addr, &st, 17002);
    unmap(addr, &st, 17003);
    EXPECT_EQ(map(dir_ + "/missing", nullptr, 17004), nullptr);
    struct stat dir_st;
    ASSERT_EQ(stat(dir_.c_str(), &dir_st), 0);
    dir_st.st_size = 4096;
    // mmap() on a directory fails with ENODEV, whose text is the "No such device" expected below.
    EXPECT_EQ(map(dir_, &dir_st, 17005), nullptr);
    for (const char* text :
         {"mmc_unmap failed to find entry!", "mmc_unmap found zero or negative refcount!",
          "stat - No such file or directory", "mmap - No such device"}) {
        std::string d = catcher.wait_for(text);
        EXPECT_FALSE(d.empty()) << text;
        EXPECT_EQ(severity(d), LOG_ERR) << d;
    }
}

} // namespace
