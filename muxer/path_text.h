// Conversions of the host's UTF-16 output path into the 8-bit forms FFmpeg takes.
#pragma once

#include <cstdint>

constexpr uint32_t kAnsiPathBytes = 8192;
constexpr uint32_t kUtf8PathBytes = 1024;

// Converts source into destination (kAnsiPathBytes long) and returns destination; for a null
// source returns a static empty text and leaves destination alone. A path whose 8-bit form
// does not fit is cut at a character boundary, never written past the buffer.
const char* WideToAnsi(char* destination, const char16_t* source);

// Converts source (terminator included) into destination when it fits capacity bytes and
// returns true; otherwise returns false and leaves destination untouched.
bool WideToUtf8(const char16_t* source, char* destination, uint32_t capacity);

// Length of the longest prefix of text (at most maxBytes) that does not cut a UTF-8 sequence.
uint32_t Utf8PrefixLength(const char* text, uint32_t length, uint32_t maxBytes);
