// The Win32 text conversion the plug-in calls (WideCharToMultiByte): Windows' own there, a
// stand-in elsewhere; plus a convenience wrapper for our own code.
#pragma once

#include <cstddef>
#include <string>

#ifdef _WIN32

// Windows has the conversion itself (CP_ACP is the process's ANSI code page there); ours only
// hands our UTF-16 text to its wchar_t parameter. windows.h may have defined these already.
#ifndef CP_ACP
constexpr unsigned CP_ACP = 0;
constexpr unsigned CP_UTF8 = 65001;
#endif

#else

// Code pages we understand. There is no 8-bit "ANSI" code page here: CP_ACP means UTF-8 too, so
// every character survives and no default character is ever used.
constexpr unsigned CP_ACP = 0;
constexpr unsigned CP_UTF8 = 65001;

#endif

// UTF-16 to 8-bit text with the Win32 contract. On Windows this is the system's own conversion;
// the stand-in keeps to the following, which callers may rely on only as far as Windows does:
// - sourceUnits -1: source is zero-terminated and the terminating zero is converted (and counted);
//   otherwise exactly sourceUnits units are converted (0 or less than -1 is an error).
// - destinationBytes 0: nothing is written, the result is the number of bytes needed.
// - otherwise the result is the number of bytes written, or 0 when they do not fit; in that case
//   the destination is left untouched (no partial prefix, never a byte past destinationBytes).
// - an unpaired surrogate becomes U+FFFD (EF BF BD).
// - flags are ignored; defaultChar is ignored (nothing is ever unmappable) and *usedDefaultChar,
//   when given, is set to 0 on success.
// Returns 0 for a null source, an unknown code page or invalid sizes.
int WideCharToMultiByte(unsigned codePage, unsigned flags, const char16_t* source, int sourceUnits,
                        char* destination, int destinationBytes, const char* defaultChar,
                        int* usedDefaultChar);

// Zero-terminated UTF-16 to UTF-8 (same rules for surrogates); null gives "".
std::string Utf16ToUtf8(const char16_t* text);
// The same for a counted text, which may hold zero units.
std::string Utf16ToUtf8(const char16_t* text, std::size_t units);
