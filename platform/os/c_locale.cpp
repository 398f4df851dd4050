#include "c_locale.h"

#include <locale.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace os {

#ifdef _WIN32

// Windows has no uselocale: a per-thread locale, switched to "C" for numbers and back, does the
// same without touching the host's other threads.
ScopedCLocale::ScopedCLocale() {
    previousMode_ = _configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
    // Without a thread of its own, setlocale would change the whole process: leave it alone.
    if (previousMode_ == -1) return;
    if (const char* name = std::setlocale(LC_NUMERIC, nullptr)) {
        const std::size_t size = std::strlen(name) + 1;
        previousName_ = static_cast<char*>(std::malloc(size));
        if (previousName_ != nullptr) std::memcpy(previousName_, name, size);
    }
    std::setlocale(LC_NUMERIC, "C");
}

ScopedCLocale::~ScopedCLocale() {
    if (previousName_ != nullptr) {
        std::setlocale(LC_NUMERIC, previousName_);
        std::free(previousName_);
    }
    if (previousMode_ == _DISABLE_PER_THREAD_LOCALE)
        _configthreadlocale(_DISABLE_PER_THREAD_LOCALE);
}

#else

ScopedCLocale::ScopedCLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (c != nullptr) previous_ = uselocale(c);
}

ScopedCLocale::~ScopedCLocale() {
    if (previous_ != nullptr) uselocale(static_cast<locale_t>(previous_));
}

#endif

}  // namespace os
