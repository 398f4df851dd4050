// UTF-16 printf used by both KT_Log builds (and their tests).
//
// Conversions: %d %i %u %o %x %X %c %s %p %f %F %e %E %g %G %a %A and %%, with the flags
// - + space 0 #, a width and a precision (either may be *), and the length modifiers hh h l ll j
// z t (integers) and L (long double). Host conventions rather than C ones for text:
// - %s and %ls take const char16_t* (null prints "(null)"); %hs takes 8-bit UTF-8 text.
// - %c takes an int holding a UTF-16 unit or a code point (a pair is written above U+FFFF).
// - precision and width count UTF-16 units; a cut never leaves half a surrogate pair.
// Anything else after a '%' (including %n, never supported) is copied to the output as written.
// Floating point always uses '.' whatever the process locale is.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace ktlog {

// A formatted line never grows beyond this many UTF-16 units; the rest is dropped.
constexpr std::size_t kMaxFormattedUnits = 65536;

// A null format gives "(null)". Never reads more arguments than the format names.
std::u16string FormatUtf16(const char16_t* format, va_list args);
std::u16string FormatUtf16Printf(const char16_t* format, ...);

// Copies a zero-terminated text, stopping at kMaxFormattedUnits units; null gives "(null)".
std::u16string CopyBounded(const char16_t* text);

}  // namespace ktlog
