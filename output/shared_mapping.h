#pragma once

// A named region of shared memory, one implementation per platform
// (shared_mapping_win32.cpp: a paging-file mapping in the session's Local\ namespace;
// shared_mapping_posix.cpp: a POSIX shared-memory object under /dev/shm).

#include <cstddef>
#include <cstdint>

class SharedMapping {
public:
    enum class Opened { Failed, Created, Existing };

    SharedMapping() = default;
    ~SharedMapping() { close(); }
    SharedMapping(const SharedMapping&) = delete;
    SharedMapping& operator=(const SharedMapping&) = delete;

    // Creates the region `name` of `size` bytes, or opens it when it exists, and
    // maps it read/write. An existing region smaller than `size` is refused.
    // A new region is zero-filled; on POSIX it is created owner-only.
    [[nodiscard]] Opened createOrOpen(const char* name, size_t size);
    // Maps an existing region read-only; false when it is absent or too small.
    [[nodiscard]] bool openReadOnly(const char* name, size_t size);
    // Unmaps and closes; safe twice.
    void close();

    void* data() const { return view_; }

private:
    intptr_t handle_ = -1;  // HANDLE or file descriptor
    void* view_ = nullptr;
    size_t size_ = 0;
};

// Removes the named region where regions outlive their users (POSIX); a no-op
// where the system frees it with its last handle (Windows). For tests and tools.
void SharedMapping_Unlink(const char* name);
