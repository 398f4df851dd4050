/*
 * Appends the XML to a single string from top to bottom, converting the record's numbers with
 * std::to_string on the way. The mode is tested once before the element and once after it, and the
 * two tests must agree, or a packet would open without its closing instruction.
 */
#include "xmp_packet.h"

namespace ktlog {

std::string BuildXmpPacket(const XmpMetadata& record, int mode) {
    std::string text;
    text.reserve(768);
    if (mode == kXmpModePacket) {
        // The begin attribute holds U+FEFF itself, which tells readers the packet is UTF-8.
        text += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
    }
    text += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Vandry KT_Log\">\n";
    text += " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
    text += "  <rdf:Description rdf:about=\"\"\n";
    text += "    xmlns:vandry=\"";
    text += kVandryXmpNamespace;
    text += "\">\n";
    // Only numbers go in, so nothing needs escaping.
    text += "   <vandry:Flags>" + std::to_string(record.flags) + "</vandry:Flags>\n";
    text += "   <vandry:TimeValue>" + std::to_string(record.timeValue) + "</vandry:TimeValue>\n";
    // The pair is written as stored, without reducing it: 2 and 50 give "2/50".
    text += "   <vandry:TimeBase>" + std::to_string(record.timeBaseNum) + "/" +
            std::to_string(record.timeBaseDen) + "</vandry:TimeBase>\n";
    text += "   <vandry:AlphaCode>" + std::to_string(record.alphaCode) + "</vandry:AlphaCode>\n";
    text += "  </rdf:Description>\n";
    text += " </rdf:RDF>\n";
    text += "</x:xmpmeta>";
    if (mode == kXmpModePacket) text += "\n<?xpacket end=\"w\"?>";
    return text;
}

}  // namespace ktlog
