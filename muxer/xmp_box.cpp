#include "muxer/xmp_box.h"

#include <cstring>

#include "file_length.h"
#include "muxer/byte_order.h"
#include "muxer/ffmpeg_muxer.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace {

constexpr size_t kXmpBoxHeader = 8 + sizeof kXmpBoxUuid;

}  // namespace

bool MuxerWritesXmpAtom(const AVFormatContext* formatContext) {
    if (formatContext == nullptr || formatContext->oformat == nullptr ||
        std::strcmp(formatContext->oformat->name, "mov") != 0) {
        return false;
    }
    // The muxer's own flags, not ours: they are what decides where its metadata goes. Flags it
    // cannot report are its default, none.
    int64_t movflags = 0;
    if (formatContext->priv_data == nullptr ||
        av_opt_get_int(formatContext->priv_data, "movflags", 0, &movflags) < 0) {
        movflags = 0;
    }
    return (movflags & kMovflagUseMetadataTags) == 0;
}

bool AppendXmpBox(AVIOContext* pb, const std::string& path, const std::string& packet) {
    if (pb == nullptr || pb->error < 0 || path.empty() || packet.empty()) return false;
    if (packet.size() > INT32_MAX - kXmpBoxHeader) return false;  // avio_write takes an int
    const int64_t end = avio_size(pb);
    if (end < 0 || avio_seek(pb, end, SEEK_SET) != end) return false;

    // Header and packet go out together through the buffer pb already has: nothing to allocate
    // at close.
    uint8_t header[kXmpBoxHeader];
    WriteBe32(header, static_cast<uint32_t>(kXmpBoxHeader + packet.size()));
    std::memcpy(header + 4, "uuid", 4);
    std::memcpy(header + 8, kXmpBoxUuid, sizeof kXmpBoxUuid);
    avio_write(pb, header, sizeof header);
    avio_write(pb, reinterpret_cast<const unsigned char*>(packet.data()),
               static_cast<int>(packet.size()));
    avio_flush(pb);
    if (pb->error >= 0) return true;

    // Part of the box may be on the disk (a full disk takes what fits). A box cut short makes
    // readers call the file truncated, and FFmpeg refuses the whole file when its UUID is cut,
    // so it goes. avio cannot shorten a file; its name still leads to the one pb has open.
    if (os::TruncateFile(path.c_str(), end)) pb->error = 0;
    return false;
}
