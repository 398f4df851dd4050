// Reading a written file back as a player would: libavformat for its tracks, libavcodec to
// decode every packet, and a PNG still from the middle of the video for a person to look at.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace host {

struct StreamReport {
    int index = -1;
    std::string type;     // "video", "audio", ...
    std::string codec;    // "prores"
    std::string profile;  // "HQ", or empty
    std::string tag;      // "apch"
    // Video.
    int width = 0, height = 0;
    std::string pixelFormat;
    double frameRate = 0.0;
    std::string colour;  // "bt709/bt709/bt709" (primaries/transfer/matrix)
    bool hasRotation = false;
    double rotation = 0.0;  // as FFmpeg reads the display matrix
    // Audio.
    int sampleRate = 0, channels = 0;
    std::string sampleFormat;
    int64_t bitRate = 0;
    double duration = 0.0;  // seconds
    int64_t packets = 0;
    int64_t frames = 0;  // decoded frames (video) or frames of samples (audio)
    int64_t decodeErrors = 0;
    std::string firstError;
};

struct FileReport {
    std::string path;
    bool opened = false;
    std::string error;  // why the file could not be read
    std::string format;
    int64_t fileSize = 0;
    double duration = 0.0;
    std::vector<StreamReport> streams;
    std::string still;  // PNG written, or empty
    std::string stillError;

    // Readable, every stream decoded some frames and none failed.
    bool Clean() const;
};

// Reads and decodes the whole file; with a non-empty stillPath the middle picture of the first
// video stream is saved there as PNG (RGB, or RGBA when the picture has alpha).
FileReport InspectFile(const std::string& path, const std::string& stillPath);
void PrintReport(const FileReport& report, std::FILE* out);

}  // namespace host
