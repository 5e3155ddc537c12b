/*
 * Probes the ring's file mapping by opening it under its name and, if that works, mapping a view
 * to measure it. The last-error code separates an absent name from refused rights and other
 * failures. A mapping that opens, maps and is large enough gives an empty text. View and handle
 * are released before returning, so the probe does not keep the mapping alive.
 */
#include <windows.h>

#include "output/ring_problem.h"
#include "output/wv_ring.h"

namespace {

// Widens byte by byte, with no code page involved. The step through unsigned char stops sign
// extension where char is signed: 0xE9 becomes 0x00E9, not 0xFFE9.
std::wstring widen(const char* name) {
    std::wstring wide;
    for (const char* p = name; *p; ++p) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    return wide;
}

// The system allocates the text, so it is copied and then freed with LocalFree; a code without a
// text becomes "error" and its number. Trailing line ends, spaces and full stops are cut because
// callers put the text in parentheses mid-sentence.
std::string systemText(DWORD code) {
    char* text = nullptr;
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<char*>(&text), 0, nullptr);
    std::string s = n && text ? std::string(text, n) : "error " + std::to_string(code);
    if (text) ::LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s;
}

}  // namespace

std::string describeRingProblem(RingUse use) {
    const std::string name = kWVRingName;
    const DWORD access = use == RingUse::Write ? FILE_MAP_ALL_ACCESS : FILE_MAP_READ;
    HANDLE mapping = ::OpenFileMappingW(access, FALSE, widen(kWVRingName).c_str());
    if (!mapping) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) {
            if (use == RingUse::Read) return "";
            return "the file mapping " + name + " cannot be created";
        }
        if (err == ERROR_ACCESS_DENIED) {
            return "the file mapping " + name + " is held by another program or user with rights that " +
                   "refuse this one (" + systemText(err) + "); end the program that holds it, or run as its user";
        }
        return "the file mapping " + name + " cannot be opened (" + systemText(err) +
               "): another kind of object may have the name; end the program that holds it";
    }
    // A view of the whole region shows how large the existing one is.
    void* view = ::MapViewOfFile(mapping, use == RingUse::Write ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, 0);
    std::string problem;
    if (view) {
        MEMORY_BASIC_INFORMATION info{};
        // RegionSize counts whole pages: with 4096-byte pages, a 100-byte mapping reports 4096.
        if (::VirtualQuery(view, &info, sizeof info) && info.RegionSize < kWVRingBytes) {
            problem = "another program holds a file mapping " + name + " of " + std::to_string(info.RegionSize) +
                      " bytes, smaller than the ring's " + std::to_string(kWVRingBytes) +
                      ", so it is not this engine's ring; end that program (the mapping goes with its last handle)";
        }
        ::UnmapViewOfFile(view);
    } else {
        problem = "the file mapping " + name + " cannot be mapped (" + systemText(::GetLastError()) +
                  "); end the program that holds it";
    }
    ::CloseHandle(mapping);
    return problem;
}
