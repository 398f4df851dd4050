// XMP text for an XmpMetadata record, shared by both KT_Log builds.
//
// The record's fields go into our own namespace
// (xmlns:vandry="http://ns.vandry.example/xmp/1.0/"):
//   vandry:Flags      the record's flags, decimal
//   vandry:TimeValue  timeValue, decimal
//   vandry:TimeBase   "timeBaseNum/timeBaseDen"
//   vandry:AlphaCode  alphaCode, decimal
// The reserved bytes belong to the host and are not described.
//
// Modes:
//   kXmpModePacket (1)  a complete packet: <?xpacket begin=...?> x:xmpmeta <?xpacket end="w"?>
//   any other value     the bare <x:xmpmeta> element, for embedding in someone else's packet
// The text is UTF-8 (all of it ASCII apart from the packet's byte-order mark), one element per
// line, and ends right after the last element or processing instruction, without a newline.
#pragma once

#include <string>

#include "KT_Log.h"

namespace ktlog {

constexpr int kXmpModePacket = 1;
constexpr const char* kVandryXmpNamespace = "http://ns.vandry.example/xmp/1.0/";

std::string BuildXmpPacket(const XmpMetadata& record, int mode);

}  // namespace ktlog
