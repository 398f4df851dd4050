// Number formatting in the "C" locale, whatever locale the host has chosen.
#pragma once

#include <string>

namespace os {

// snprintf of one floating-point conversion whose format takes a width and a precision
// ("%*.*f", "%-*.*Le", ...) and then the value, always with "." as the decimal point. Other
// threads' locales are never touched. Empty when the C library refuses the format.
std::string FormatNumberInCLocale(const char* format, int width, int precision, double value);
std::string FormatNumberInCLocale(const char* format, int width, int precision, long double value);

}  // namespace os
