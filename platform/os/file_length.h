// Shortening a file by name, which the C run times we build with spell differently.
#pragma once

#include <cstdint>

namespace os {

// Cuts the file at utf8Path to length bytes; true when it worked. The file may be open
// elsewhere in the process.
bool TruncateFile(const char* utf8Path, int64_t length);

}  // namespace os
