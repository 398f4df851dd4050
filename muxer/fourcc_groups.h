// The groups of video fourccs that the muxer treats alike.
#pragma once

#include "interface/media_info.h"

namespace fourcc_groups {

// Stream and codec count the host's 100-ns ticks, so sample times pass through unchanged.
inline bool IsHostClock(Fourcc f) {
    return f == MakeFourcc("C264") || f == MakeFourcc("VTHW") || f == MakeFourcc("VTYV");
}

// Declared at 300 frames per second.
inline bool Is300Rate(Fourcc f) {
    return f == MakeFourcc("VTHW") || f == MakeFourcc("VTYV");
}

// Only "prores_ks" writes these profiles; they may carry alpha.
inline bool IsProres4444(Fourcc f) {
    return f == MakeFourcc("ap4h") || f == MakeFourcc("ap4x");
}

// Files with ProRes video batch their audio.
inline bool IsProres(Fourcc f) {
    return f == MakeFourcc("apco") || f == MakeFourcc("apcs") || f == MakeFourcc("apcn") ||
           f == MakeFourcc("apch") || IsProres4444(f);
}

// H.264 fourccs whose access units may be split into NAL units.
inline bool IsNalSplit(Fourcc f) {
    return f == MakeFourcc("N264") || f == MakeFourcc("E264") || f == MakeFourcc("I264") ||
           f == MakeFourcc("A264") || f == MakeFourcc("AAVC");
}

}  // namespace fourcc_groups
