#include "muxer/ffmpeg_libraries.h"

#ifdef _WIN32

#include <string>

#include "interface/host_services.h"
#include "windows_api.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
}

namespace {

#define VANDRY_DLL_NAME(lib, major) L"" #lib "-" AV_STRINGIFY(major) ".dll"

// In load order: each after the ones it imports.
const wchar_t* const kLibraries[] = {
    VANDRY_DLL_NAME(avutil, LIBAVUTIL_VERSION_MAJOR),
    VANDRY_DLL_NAME(avcodec, LIBAVCODEC_VERSION_MAJOR),
    VANDRY_DLL_NAME(avformat, LIBAVFORMAT_VERSION_MAJOR),
};

// The folder of the module holding this code, with its trailing separator; empty on failure.
std::wstring OwnFolder() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&OwnFolder), &self)) {
        return std::wstring();
    }
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return std::wstring();
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= 32768) return std::wstring();  // longer than any Windows path
        path.resize(path.size() * 2);
    }
    const std::size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

struct LoadResult {
    bool loaded = false;
    std::wstring failedPath;  // the library that could not be loaded
    unsigned long error = 0;  // GetLastError for it
};

// Loads every library once. The modules stay loaded for the life of the process, so the
// delay-load stubs, which look them up by name, find these.
LoadResult LoadAll() {
    LoadResult result;
    const std::wstring folder = OwnFolder();
    for (const wchar_t* name : kLibraries) {
        const std::wstring path = folder + name;
        // The altered search path makes each DLL's own imports resolve from the same folder.
        if (LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) == nullptr) {
            result.error = GetLastError();
            result.failedPath = path;
            return result;
        }
    }
    result.loaded = true;
    return result;
}

}  // namespace

bool LoadFFmpegLibraries() {
    static const LoadResult result = LoadAll();
    if (!result.loaded) {
        LogFormat(u"qv_Vandry.dll: cannot load FFmpeg library %ls (error %d)",
                  reinterpret_cast<const char16_t*>(result.failedPath.c_str()),
                  static_cast<int>(result.error));
    }
    return result.loaded;
}

#else

bool LoadFFmpegLibraries() {
    return true;
}

#endif
