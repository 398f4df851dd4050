// Number formatting in the "C" locale, whatever locale the host has chosen.
#pragma once

namespace os {

// Puts the calling thread in the "C" locale for as long as it lives and then restores the
// thread's previous locale; other threads are never affected.
class ScopedCLocale {
  public:
    ScopedCLocale();
    ~ScopedCLocale();
    ScopedCLocale(const ScopedCLocale&) = delete;
    ScopedCLocale& operator=(const ScopedCLocale&) = delete;

  private:
#ifdef _WIN32
    int previousMode_ = -1;         // the thread's _configthreadlocale mode before us
    char* previousName_ = nullptr;  // its LC_NUMERIC name, to restore; owned (malloc)
#else
    void* previous_ = nullptr;  // the thread's locale_t before us
#endif
};

}  // namespace os
