// formats: the plug-in's tables as the host reads them.
#include <cstdio>

#include "host/commands.h"

namespace host {

namespace {

// An empty list gives "(none)" so the line is never left blank; otherwise each code is quoted and
// parted by one space, as in 'apcn' 'apch'.
std::string CodecText(const std::vector<uint32_t>& list) {
    if (list.empty()) return "(none)";
    std::string text;
    for (uint32_t f : list) {
        if (!text.empty()) text += " ";
        text += "'" + FourccText(f) + "'";
    }
    return text;
}

// Serves both kinds of format record because it touches only fields they share; RunFormats adds
// the extra codecs of multi-stream formats itself.
template <typename Format>
void PrintRow(const Format& f) {
    // The quotes go on before padding: four printable characters and two quotes fill the six
    // columns exactly, while an escaped byte widens the cell and shifts the rest of the row.
    std::printf("  %-6s  %-5s  %-4s  %s\n", ("'" + FourccText(f.row.fourcc) + "'").c_str(),
                f.extension.c_str(), f.shortName.c_str(), f.description.c_str());
    std::printf("          audio: %s\n", CodecText(f.audioCodecs).c_str());
    std::printf("          video: %s\n", CodecText(f.videoCodecs).c_str());
}

}  // namespace

int RunFormats(const CommonOptions& common) {
    PluginLog log;
    // LoadPlugin has already printed the error when it returns null, so only the exit code
    // remains. The log is declared first and is therefore destroyed after the plug-in.
    std::unique_ptr<PluginLibrary> plugin = LoadPlugin(common, "", "formats", &log);
    if (!plugin) return 1;

    std::printf("plug-in: %s\n\n", plugin->path().c_str());
    std::printf("Single-stream file formats (GetFileFormats):\n");
    std::printf("  fourcc  ext    name  description\n");
    for (const SingleStreamFormat& f : plugin->singleStreamFormats()) PrintRow(f);
    std::printf("\nMulti-stream file formats (GetFileMultiStreamFormats):\n");
    std::printf("  fourcc  ext    name  description\n");
    for (const MultiStreamFormat& f : plugin->multiStreamFormats()) {
        PrintRow(f);
        if (!f.extraCodecs.empty())
            std::printf("          extra: %s\n", CodecText(f.extraCodecs).c_str());
    }
    std::printf("\nEncoders (GetEncoders): ");
    if (plugin->encoders().empty()) {
        std::printf("none; the plug-in only writes files\n");
    } else {
        std::printf("the list is not empty (first entry '%s'); this host uses none of them\n",
                    FourccText(plugin->encoders().front()).c_str());
    }
    return 0;
}

}  // namespace host
