/*
 * Reopens the ring's shared-memory object, without creating it, and turns what goes wrong into a
 * sentence. The checks run from absent, through refused access, to too small, and the first that
 * applies is reported. An object that opens and is large enough gives an empty text. The object is
 * never mapped or changed.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output/ring_problem.h"
#include "output/wv_ring.h"

namespace {

std::string ownerName(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw ? std::string(pw->pw_name) + " (uid " + std::to_string(uid) + ")" : "uid " + std::to_string(uid);
}

// Drops the file-type bits that st_mode also carries: 0100600 gives "0600".
std::string modeText(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

}  // namespace

std::string describeRingProblem(RingUse use) {
    // Linux shows POSIX shared memory under /dev/shm; the name carries its own slash.
    const std::string path = std::string("/dev/shm") + kWVRingName;
    const std::string removal = "remove it with: rm " + path;
    const int fd = ::shm_open(kWVRingName, use == RingUse::Write ? O_RDWR : O_RDONLY, 0);
    if (fd < 0) {
        // Saved at once, since the calls below may overwrite errno.
        const int err = errno;
        if (err == ENOENT) {
            if (use == RingUse::Read) return "";
            return "the shared-memory object " + path + " cannot be created (is /dev/shm mounted and writable?)";
        }
        struct stat st {};
        // stat needs no permission on the object itself, only on the directories leading to it, so
        // it can name the owner of an object that refuses to open.
        if (err == EACCES && ::stat(path.c_str(), &st) == 0) {
            return "the existing shared-memory object " + path + " belongs to " + ownerName(st.st_uid) + " with mode " +
                   modeText(st.st_mode) + ", which this user may not " + (use == RingUse::Write ? "write" : "read") +
                   "; " + removal + " (as its owner or root), or run as its owner";
        }
        return "the shared-memory object " + path + " cannot be opened: " + std::strerror(err);
    }
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (statted && st.st_size >= 0 && static_cast<size_t>(st.st_size) < kWVRingBytes) {
        return "the existing shared-memory object " + path + " is " + std::to_string(st.st_size) +
               " bytes, smaller than the ring's " + std::to_string(kWVRingBytes) +
               ", so it is not this engine's ring (left by another program or an old version); " + removal;
    }
    return "";
}
