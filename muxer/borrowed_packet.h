// The packets both write paths hand to av_write_frame.
#pragma once

#include <cstring>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

// The host's clock: 100-ns ticks.
constexpr AVRational kHostTimeBase = {1, 10000000};

// A packet in its default state that will borrow its payload: no reference-counted buffer, so
// av_write_frame takes the data as it is and keeps nothing, and the bytes stay in the host's
// buffer. Built on the stack, so no allocation per sample.
inline void InitBorrowedPacket(AVPacket* packet) {
    std::memset(packet, 0, sizeof *packet);
    packet->pts = AV_NOPTS_VALUE;
    packet->dts = AV_NOPTS_VALUE;
    packet->pos = -1;
    packet->time_base = AVRational{0, 1};
}
