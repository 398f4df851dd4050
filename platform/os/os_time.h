// The calendar-time call that differs between the C run times we build with.
#pragma once

#include <ctime>

namespace os {

// Breaks time down as UTC into utc; false when the run time cannot.
inline bool UtcTime(std::time_t time, std::tm* utc) {
#ifdef _WIN32
    return gmtime_s(utc, &time) == 0;  // Windows' order: destination first
#else
    return gmtime_r(&time, utc) != nullptr;
#endif
}

}  // namespace os
