/*
 * Maps a named region backed by the paging file. Creating and opening are one system call, and the
 * last-error code tells which of them happened. Members are set only after the view is mapped, so
 * a failure leaves the object closed.
 */
#include <windows.h>

#include <string>

#include "output/shared_mapping.h"
#include "output/wv_ring.h"

// The ring lives in the session's local namespace, so that no privilege is needed to create it.
const char* const kWVRingName = "Local\\wrenvox_ring";

namespace {

std::wstring widen(const char* name) {
    std::wstring wide;
    for (const char* p = name; *p; ++p) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    return wide;
}

HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

SharedMapping::Opened SharedMapping::createOrOpen(const char* name, size_t size) {
    close();
    // The size is passed as two 32-bit halves, widened first because shifting a 32-bit size_t by
    // 32 is undefined. 5 GiB gives 1 and 0x40000000.
    const unsigned long long size64 = size;
    HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                          static_cast<DWORD>(size64 >> 32), static_cast<DWORD>(size64),
                                          widen(name).c_str());
    if (!mapping) return Opened::Failed;
    // An existing mapping also returns a valid handle, so this code must be read before another
    // call replaces it.
    const Opened how = ::GetLastError() == ERROR_ALREADY_EXISTS ? Opened::Existing : Opened::Created;
    // Asking for `size` bytes doubles as the size check: a view reaching past a smaller existing
    // region fails.
    void* view = ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (!view) {
        ::CloseHandle(mapping);
        return Opened::Failed;
    }
    handle_ = reinterpret_cast<intptr_t>(mapping);
    view_ = view;
    size_ = size;
    return how;
}

bool SharedMapping::openReadOnly(const char* name, size_t size) {
    close();
    HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ, FALSE, widen(name).c_str());
    if (!mapping) return false;
    void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
    if (!view) {
        ::CloseHandle(mapping);
        return false;
    }
    handle_ = reinterpret_cast<intptr_t>(mapping);
    view_ = view;
    size_ = size;
    return true;
}

void SharedMapping::close() {
    if (view_) ::UnmapViewOfFile(view_);
    if (handle_ != -1 && handle_ != 0) ::CloseHandle(asHandle(handle_));
    view_ = nullptr;
    handle_ = -1;
    size_ = 0;
}

void SharedMapping_Unlink(const char*) {}
