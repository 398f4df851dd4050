/*
 * Builds the text of log lines: one function closes a line with a newline, turning empty text into
 * "\n", the other prints a handle and code.
 */
#include "log_line.h"

#include <cinttypes>
#include <cstdio>

namespace ktlog {

std::string TerminatedLine(std::string text) {
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    return text;
}

std::string SetErrorLine(const void* handle, uint32_t code) {
    char line[64];  // "set_error: handle=0x" + 16 + " code=0x" + 8: 52 at most
    std::snprintf(line, sizeof line, "set_error: handle=0x%" PRIxPTR " code=0x%08" PRIX32,
                  reinterpret_cast<uintptr_t>(handle), code);
    return line;
}

}  // namespace ktlog
