/*
 * Detects Wine by an export that its ntdll has and Windows' own lacks.
 */
#include <windows.h>

#include "support/wine_check.h"

bool runningUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
