// The file calls of the logging library, which differ between the C run times we build with.
#pragma once

#include <cstddef>

namespace os {

// Opens path for appending (created when missing, not inherited by child processes, bytes
// written as they are); returns a descriptor, or -1.
int OpenForAppend(const char* path);

// Writes every byte, retrying interrupted writes; stops quietly at the first failure.
void WriteAll(int descriptor, const char* data, std::size_t size);

void Close(int descriptor);

// The descriptor of standard error.
constexpr int kStandardError = 2;

}  // namespace os
