// LD_PRELOAD shim for the end-to-end benchmark: counts every malloc, calloc and
// realloc of the process it is loaded into (operator new ends in malloc too) in a
// shared counter file that the benchmark reads while the process runs. The counter
// file is named by WRENVOX_ALLOC_COUNTER; it holds one 64-bit count. glibc only.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
}

namespace {

std::atomic<uint64_t> g_before_mapped{0};
std::atomic<uint64_t>* g_counter = nullptr;

void count() {
    std::atomic<uint64_t>* c = g_counter;
    (c ? c : &g_before_mapped)->fetch_add(1, std::memory_order_relaxed);
}

// Maps the counter file when the library is loaded; allocations before that (the
// dynamic loader's own) are not counted, and none of this allocates.
struct CounterMapping {
    CounterMapping() {
        const char* path = std::getenv("WRENVOX_ALLOC_COUNTER");
        if (!path) return;
        const int fd = ::open(path, O_RDWR);
        if (fd < 0) return;
        void* p = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p != MAP_FAILED) g_counter = static_cast<std::atomic<uint64_t>*>(p);
    }
} g_mapping;

}  // namespace

extern "C" {
void* malloc(size_t size) {
    count();
    return __libc_malloc(size);
}
void* calloc(size_t count_, size_t size) {
    count();
    return __libc_calloc(count_, size);
}
void* realloc(void* p, size_t size) {
    count();
    return __libc_realloc(p, size);
}
}
