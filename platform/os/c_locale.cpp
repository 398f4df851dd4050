#include "c_locale.h"

#include <locale.h>

#include <clocale>
#include <cstdio>
#include <cstring>

namespace os {

namespace {

template <typename Value>
std::string Print(const char* format, int width, int precision, Value value) {
    const int needed = std::snprintf(nullptr, 0, format, width, precision, value);
    if (needed <= 0) return std::string();
    std::string text(static_cast<std::size_t>(needed) + 1, '\0');
    const int written = std::snprintf(text.data(), text.size(), format, width, precision, value);
    text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return text;
}

#ifdef _WIN32

// Windows has no uselocale, and which per-thread locale its printf honours depends on the C run
// time; the only mark of the locale in one number is its decimal point, so put ours back.
template <typename Value>
std::string PrintInC(const char* format, int width, int precision, Value value) {
    std::string text = Print(format, width, precision, value);
    const lconv* conventions = std::localeconv();
    const char* point = conventions != nullptr ? conventions->decimal_point : nullptr;
    if (point != nullptr && *point != '\0' && std::strcmp(point, ".") != 0) {
        const std::size_t at = text.find(point);
        if (at != std::string::npos) text.replace(at, std::strlen(point), ".");
    }
    return text;
}

#else

// Puts this thread in the "C" locale for as long as it lives, whatever happens in between.
class ScopedCLocale {
  public:
    ScopedCLocale() {
        static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        if (c != nullptr) previous_ = uselocale(c);
    }
    ~ScopedCLocale() {
        if (previous_ != nullptr) uselocale(previous_);
    }
    ScopedCLocale(const ScopedCLocale&) = delete;
    ScopedCLocale& operator=(const ScopedCLocale&) = delete;

  private:
    locale_t previous_ = nullptr;
};

template <typename Value>
std::string PrintInC(const char* format, int width, int precision, Value value) {
    const ScopedCLocale cLocale;
    return Print(format, width, precision, value);
}

#endif

}  // namespace

std::string FormatNumberInCLocale(const char* format, int width, int precision, double value) {
    return PrintInC(format, width, precision, value);
}

std::string FormatNumberInCLocale(const char* format, int width, int precision, long double value) {
    return PrintInC(format, width, precision, value);
}

}  // namespace os
