// Loading the plug-in by path and reading its three tables the way the closed host does: only
// the exports and the callbacks in the rows are used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/plugin_abi.h"

namespace host {

struct SingleStreamFormat {
    FileFormatRow row;  // copied out of the plug-in's table
    std::string extension, shortName, description;
    std::vector<uint32_t> audioCodecs, videoCodecs;
};

struct MultiStreamFormat {
    MultiStreamFormatRow row;
    std::string extension, shortName, description;
    std::vector<uint32_t> audioCodecs, videoCodecs, extraCodecs;
};

class PluginLibrary {
  public:
    // Loads the library and reads and checks its tables (each export is called once). Returns
    // null with a one-line reason when the file is not a usable plug-in.
    static std::unique_ptr<PluginLibrary> Load(const std::string& path, std::string* error);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    const std::string& path() const { return path_; }
    const std::vector<SingleStreamFormat>& singleStreamFormats() const { return single_; }
    const std::vector<MultiStreamFormat>& multiStreamFormats() const { return multi_; }
    // Fourccs of the encoder list, which this kind of plug-in leaves empty.
    const std::vector<uint32_t>& encoders() const { return encoders_; }

    // The row for a container, or null.
    const SingleStreamFormat* FindSingleStream(uint32_t container) const;
    const MultiStreamFormat* FindMultiStream(uint32_t container) const;

  private:
    PluginLibrary() = default;
    bool ReadTables(std::string* error);

    std::string path_;
    void* handle_ = nullptr;
    std::vector<SingleStreamFormat> single_;
    std::vector<MultiStreamFormat> multi_;
    std::vector<uint32_t> encoders_;
};

// qv_Vandry.so beside the running executable.
std::string DefaultPluginPath();

// UTF-16 text of a fixed array as UTF-8; false when it has no terminating zero.
bool FixedTextToUtf8(const char16_t* units, size_t count, std::string* out);
std::string Utf16ToUtf8(const std::u16string& text);

}  // namespace host
