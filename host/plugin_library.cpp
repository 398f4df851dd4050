/*
 * Opens the plug-in's shared library, checks its tables and copies them into lists the host can
 * search by container code. Load tests the path, opens the library and calls ReadTables, which
 * finds the three exports and reads rows until one has a zero fourcc. Each row is copied raw, and
 * its texts and codec lists are decoded beside it. A failure ends the load with a message in
 * *error, so the find methods work on tables that were read in full.
 */
#include "host/plugin_library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace host {

namespace {

// Bounds for tables whose terminator is missing: far more than any real plug-in has.
constexpr size_t kMaxRows = 64;
// The ending zero must be among these slots, so a list can hold at most 255 codes.
constexpr size_t kMaxCodecSlots = 256;

// Returns false when no zero slot turns up within the bound. The end test looks at all 64 bits of
// a slot, while the stored code is the low 32.
bool ReadCodecList(const uint64_t* list, std::vector<uint32_t>* out) {
    out->clear();
    if (list == nullptr) return true;  // no list: accepts nothing
    for (size_t i = 0; i < kMaxCodecSlots; ++i) {
        uint64_t slot;
        std::memcpy(&slot, list + i, sizeof slot);
        if (slot == 0) return true;
        out->push_back(static_cast<uint32_t>(slot & 0xFFFFFFFFu));
    }
    return false;
}

// Rows are counted from 1 in messages, so index 0 is reported as row 1.
std::string RowName(const char* table, size_t index, uint32_t fourcc) {
    return std::string(table) + " row " + std::to_string(index + 1) + " ('" + FourccText(fourcc) +
           "')";
}

// Serves both row types because the fields it reads have the same names in each. The extraCodecs
// list exists in one of them only, so ReadTables handles it separately.
template <typename Format>
bool ReadTexts(const char* table, size_t index, Format* f, std::string* error) {
    if (!FixedTextToUtf8(f->row.extension, kExtensionUnits, &f->extension) ||
        !FixedTextToUtf8(f->row.shortName, kShortNameUnits, &f->shortName) ||
        !FixedTextToUtf8(f->row.description, kDescriptionUnits, &f->description)) {
        *error = RowName(table, index, f->row.fourcc) + " has a text that is not terminated";
        return false;
    }
    if (!ReadCodecList(f->row.audioCodecs, &f->audioCodecs) ||
        !ReadCodecList(f->row.videoCodecs, &f->videoCodecs)) {
        *error = RowName(table, index, f->row.fourcc) + " has a codec list without an end";
        return false;
    }
    return true;
}

// Expects a code point up to 0x10FFFF that is not a surrogate, which Utf16ToUtf8 ensures. For
// U+20AC the three-byte branch gives E2 82 AC.
void AppendUtf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string Utf16ToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        // The length test comes before text[i + 1] is read, so a high surrogate at the very end
        // falls through to the next branch.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // Skips the low half, which would otherwise be met again as a lone surrogate.
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;  // a lone surrogate
        }
        AppendUtf8(cp, &out);
    }
    return out;
}

// Reads no further than count units. Without a zero among them it returns false and leaves *out as
// it was; a zero in the first unit gives an empty string.
bool FixedTextToUtf8(const char16_t* units, size_t count, std::string* out) {
    std::u16string text;
    for (size_t i = 0; i < count; ++i) {
        if (units[i] == 0) {
            *out = Utf16ToUtf8(text);
            return true;
        }
        text.push_back(units[i]);
    }
    return false;
}

std::string DefaultPluginPath() {
    char buffer[4096];
    // readlink does not add a terminator, so the string below is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "qv_Vandry.so";
    std::string exe(buffer, static_cast<size_t>(n));
    // For /opt/app/host the result is /opt/app/qv_Vandry.so.
    const size_t slash = exe.rfind('/');
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/qv_Vandry.so";
}

std::unique_ptr<PluginLibrary> PluginLibrary::Load(const std::string& path, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *error = "plug-in not found: " + path;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "not a plug-in (not a regular file): " + path;
        return nullptr;
    }
    // A relative name without a slash would make dlopen search the library path instead.
    const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    // Clears any earlier message, so that the one read after dlopen belongs to this call.
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here instead of at the first call into the plug-in;
    // RTLD_LOCAL keeps its symbols from resolving references in libraries loaded later.
    void* handle = ::dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Reading the message also clears it, so it is fetched once and kept.
        const char* why = dlerror();
        *error = "cannot load the plug-in " + path + ": " + (why ? why : "unknown reason");
        return nullptr;
    }
    std::unique_ptr<PluginLibrary> library(new PluginLibrary);
    library->path_ = path;
    library->handle_ = handle;
    // ReadTables needs handle_ for the lookups and path_ for its messages, so both are set first.
    if (!library->ReadTables(error)) return nullptr;
    return library;
}

PluginLibrary::~PluginLibrary() {
    // Left loaded on purpose: the plug-in's static tables were handed out as row pointers, and
    // unloading at exit gains nothing.
}

bool PluginLibrary::ReadTables(std::string* error) {
    const char* names[3] = {"GetFileFormats", "GetFileMultiStreamFormats", "GetEncoders"};
    GetTableFn exports[3] = {};
    // All exports are looked up before one is called, so a library lacking any of them is turned
    // down without calling the others.
    for (int i = 0; i < 3; ++i) {
        void* symbol = ::dlsym(handle_, names[i]);
        if (symbol == nullptr) {
            *error = "not a Vandry plug-in (no export " + std::string(names[i]) + "): " + path_;
            return false;
        }
        exports[i] = reinterpret_cast<GetTableFn>(symbol);
    }

    const auto* singleTable = static_cast<const uint8_t*>(exports[0]());
    if (singleTable == nullptr) {
        *error = "the plug-in's GetFileFormats returned no table: " + path_;
        return false;
    }
    for (size_t i = 0;; ++i) {
        // Tested before the row is read, so the ending row must be among the first 64 and a table
        // can hold at most 63 formats.
        if (i == kMaxRows) {
            *error = "the plug-in's file-format table has no end: " + path_;
            return false;
        }
        SingleStreamFormat f;
        // The whole row is copied before its fourcc is tested, so the ending row must be full size
        // too. The codec lists and callbacks are copied as addresses that still point into the
        // plug-in.
        std::memcpy(&f.row, singleTable + i * sizeof(FileFormatRow), sizeof(FileFormatRow));
        if (f.row.fourcc == 0) break;
        const FileFormatRow& r = f.row;
        // With all six required here, users of a stored row need no null checks before calling
        // them.
        if (!r.create || !r.writeAudio || !r.writeVideo || !r.close || !r.setAudioExtraData ||
            !r.setVideoExtraData) {
            *error = RowName("file-format", i, r.fourcc) + " lacks callbacks: " + path_;
            return false;
        }
        if (!ReadTexts("file-format", i, &f, error)) return false;
        single_.push_back(std::move(f));
    }
    if (single_.empty()) {
        *error = "the plug-in offers no file formats: " + path_;
        return false;
    }

    const auto* multiTable = static_cast<const uint8_t*>(exports[1]());
    if (multiTable == nullptr) {
        *error = "the plug-in's GetFileMultiStreamFormats returned no table: " + path_;
        return false;
    }
    for (size_t i = 0;; ++i) {
        if (i == kMaxRows) {
            *error = "the plug-in's multi-stream format table has no end: " + path_;
            return false;
        }
        MultiStreamFormat f;
        std::memcpy(&f.row, multiTable + i * sizeof(MultiStreamFormatRow),
                    sizeof(MultiStreamFormatRow));
        if (f.row.fourcc == 0) break;
        const MultiStreamFormatRow& r = f.row;
        if (!r.create || !r.addStreamInfo || !r.init || !r.write || !r.close || !r.writeExtraData) {
            *error = RowName("multi-stream format", i, r.fourcc) + " lacks callbacks: " + path_;
            return false;
        }
        if (!ReadTexts("multi-stream format", i, &f, error)) return false;
        // The message is built here because ReadCodecList reports failure only by its result.
        if (!ReadCodecList(r.extraCodecs, &f.extraCodecs)) {
            *error = RowName("multi-stream format", i, r.fourcc) +
                     " has a codec list without an end: " + path_;
            return false;
        }
        multi_.push_back(std::move(f));
    }
    if (multi_.empty()) {
        *error = "the plug-in offers no multi-stream formats: " + path_;
        return false;
    }

    // The encoder list's row layout is the host's business; a leading zero fourcc ends it.
    const auto* encoderTable = static_cast<const uint8_t*>(exports[2]());
    if (encoderTable == nullptr) {
        *error = "the plug-in's GetEncoders returned no list: " + path_;
        return false;
    }
    // Just the first four bytes are read, so encoders_ gets at most one code however long the list
    // is. An empty list is accepted, unlike an empty format table.
    uint32_t firstEncoder;
    std::memcpy(&firstEncoder, encoderTable, sizeof firstEncoder);
    if (firstEncoder != 0) encoders_.push_back(firstEncoder);
    return true;
}

// The result points into single_, so it must not outlive this object. If two rows share a fourcc
// the earlier one wins; null means the container is not offered.
const SingleStreamFormat* PluginLibrary::FindSingleStream(uint32_t container) const {
    for (const SingleStreamFormat& f : single_)
        if (f.row.fourcc == container) return &f;
    return nullptr;
}

// Searches the multi-stream table alone; a container found by FindSingleStream may be absent here,
// so each result needs its own null check.
const MultiStreamFormat* PluginLibrary::FindMultiStream(uint32_t container) const {
    for (const MultiStreamFormat& f : multi_)
        if (f.row.fourcc == container) return &f;
    return nullptr;
}

}  // namespace host
