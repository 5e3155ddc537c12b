/*
 * Creates or opens a POSIX shared-memory object and maps it shared, so that writes reach every
 * process that maps it. Both opening methods first close what was held and set the members only
 * once mmap has succeeded, so a failure leaves the mapping closed. Closing drops this process's
 * view and descriptor, while the object stays until it is unlinked.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "output/shared_mapping.h"
#include "output/wv_ring.h"

// The ring appears as /dev/shm/wrenvox_ring.
const char* const kWVRingName = "/wrenvox_ring";

namespace {

// The object may be stale or foreign: mapping past its end would raise SIGBUS on
// the first access, so its size is checked before it is trusted.
bool largeEnough(int fd, size_t size) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<size_t>(st.st_size) >= size;
}

}  // namespace

SharedMapping::Opened SharedMapping::createOrOpen(const char* name, size_t size) {
    close();
    Opened how = Opened::Created;
    // O_EXCL lets exactly one of several racing processes create the object; the others get EEXIST
    // and open it below.
    int fd = ::shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        // A new object has length zero, and ftruncate extends it with zero bytes. If that fails
        // the name is removed too, or later calls would find an object that is too small.
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            ::close(fd);
            ::shm_unlink(name);
            return Opened::Failed;
        }
    } else if (errno == EEXIST) {
        how = Opened::Existing;
        fd = ::shm_open(name, O_RDWR, 0);
        if (fd < 0) return Opened::Failed;
        if (!largeEnough(fd, size)) {
            ::close(fd);
            return Opened::Failed;
        }
    } else {
        return Opened::Failed;
    }
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        ::close(fd);
        return Opened::Failed;
    }
    handle_ = fd;
    view_ = view;
    size_ = size;
    return how;
}

bool SharedMapping::openReadOnly(const char* name, size_t size) {
    close();
    const int fd = ::shm_open(name, O_RDONLY, 0);
    if (fd < 0) return false;
    if (!largeEnough(fd, size)) {
        ::close(fd);
        return false;
    }
    void* view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    handle_ = fd;
    view_ = view;
    size_ = size;
    return true;
}

void SharedMapping::close() {
    // munmap needs the mapped length, which is why size_ is kept.
    if (view_) ::munmap(view_, size_);
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    view_ = nullptr;
    handle_ = -1;
    size_ = 0;
}

// Only the name goes at once; existing mappings keep working until they are unmapped.
void SharedMapping_Unlink(const char* name) { ::shm_unlink(name); }
