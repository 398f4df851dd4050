// How both KT_Log builds shape the lines they write.
#pragma once

#include <cstdint>
#include <string>

namespace ktlog {

// The text with exactly one terminating '\n': one is added unless the text already ends in one.
std::string TerminatedLine(std::string text);

// "set_error: handle=0x<hex> code=0x<8 hex digits>", unterminated; a null handle shows as 0x0.
std::string SetErrorLine(const void* handle, uint32_t code);

}  // namespace ktlog
