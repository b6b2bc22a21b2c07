#include "tests/support/netns.h"

#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

int network_state = 0; // 0 not tried, 1 entered, -1 impossible
int mounts_state = 0;

bool bring_loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(fd);
    return ok;
}

} // namespace

bool enter_private_network() {
    if (network_state == 0) {
        network_state = (unshare(CLONE_NEWNET) == 0 && bring_loopback_up()) ? 1 : -1;
        // A socket belongs to the namespace it was made in: the log client's, opened by an
        // earlier test, would still send to the old 127.0.0.1:514. The next message opens one
        // here.
        if (network_state == 1) closelog();
    }
    return network_state == 1;
}

bool enter_private_mounts() {
    if (mounts_state == 0) {
        mounts_state = (unshare(CLONE_NEWNS) == 0 &&
                        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
                           ? 1
                           : -1;
    }
    return mounts_state == 1;
}

bool bind_mount_file(const char* file, const char* target) {
    return enter_private_mounts() && mount(file, target, nullptr, MS_BIND, nullptr) == 0;
}
