// XMP where every reader looks for it: QuickTime's user data holds it only in a MOV written
// without metadata keys, so the other files get it as a top-level uuid box after the movie.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

// The UUID of a top-level XMP box, BE7ACFCB-97A9-42E8-9C71-999491E3AFAC.
constexpr uint8_t kXmpBoxUuid[16] = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                     0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};

// True when the muxer of formatContext writes its "xmp" metadata itself, as udta/XMP_: the mov
// muxer without use_metadata_tags. Asked between the header and the trailer, while the muxer's
// options still exist.
bool MuxerWritesXmpAtom(const AVFormatContext* formatContext);

// Appends one box (size, 'uuid', kXmpBoxUuid, packet) at the end of the file behind pb, the file
// at path, header and packet together. Returns true when the whole box is in the file. On failure
// the file is cut back to its old end, so what was there stays readable, and pb's error is cleared
// once that worked: a box that could not be added is not a failed write of the file.
bool AppendXmpBox(AVIOContext* pb, const std::string& path, const std::string& packet);
