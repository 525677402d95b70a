// Time conversions shared by the clock and the kernel's time functions.
#pragma once

#include "win32/kernel.h"

#include <algorithm>
#include <ctime>

namespace zplat::detail {

// A broken-down time (localtime_r or gmtime_r of t.tv_sec) and the
// nanoseconds of t as a SYSTEMTIME. A leap second reads as second 59.
inline void FillSystemTime(const tm& broken, const timespec& t, SYSTEMTIME* st) {
    st->wYear = static_cast<WORD>(broken.tm_year + 1900);
    st->wMonth = static_cast<WORD>(broken.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(broken.tm_wday);
    st->wDay = static_cast<WORD>(broken.tm_mday);
    st->wHour = static_cast<WORD>(broken.tm_hour);
    st->wMinute = static_cast<WORD>(broken.tm_min);
    st->wSecond = static_cast<WORD>(std::min(broken.tm_sec, 59));
    st->wMilliseconds = static_cast<WORD>(t.tv_nsec / 1000000);
}

}  // namespace zplat::detail
