/*
 * Reads media files back for checking, by three routes: libavformat for stream and packet facts,
 * an ffprobe process run through the shell, and a byte-level walk of MP4/QuickTime atoms that
 * needs no FFmpeg code. Decoding builds on the first route: packets demuxed from a file, or handed
 * in by the caller, go through one decode loop that gathers hashes, timestamps, samples and error
 * counts. Each path-taking call opens the file anew and returns copies, so no FFmpeg object
 * outlives the call. Failures come back as error text or an empty result, but a big-endian read
 * past the end of an atom aborts the process.
 */
#include "support/media_probe.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

namespace vtest {

namespace {

// For a code it doesn't know, av_strerror still writes a generic message, so its result needs no
// check here.
std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// An empty key with AV_DICT_IGNORE_SUFFIX matches any entry, and passing the previous entry back
// resumes after it, which together walk the whole dictionary. If a key occurs twice, the later
// value wins. A null dictionary gives an empty map.
std::map<std::string, std::string> ReadDictionary(const AVDictionary* dict) {
    std::map<std::string, std::string> out;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        out[e->key] = e->value ? e->value : "";
    }
    return out;
}

// The FFmpeg free functions take the address of a pointer so they can null it. This deleter and
// the three below pass their own parameter, so only that local copy is nulled.
struct InputCloser {
    void operator()(AVFormatContext* ic) const { avformat_close_input(&ic); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// Opens and probes; on failure returns null with `error` set.
InputPtr OpenInput(const std::string& path, std::string* error, int64_t* openBitRate,
                   std::vector<int64_t>* openStreamBitRates) {
    AVFormatContext* raw = nullptr;
    int r = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    // When avformat_open_input fails it leaves no context behind, so there is nothing to close on
    // this path; ownership starts only once InputPtr takes the pointer.
    if (r < 0) {
        *error = "avformat_open_input(" + path + "): " + AvError(r);
        return nullptr;
    }
    InputPtr ic(raw);
    // The bit rates must be taken before avformat_find_stream_info, which can fill in estimates of
    // its own. Read here, they show what opening the file alone yielded.
    if (openBitRate) *openBitRate = ic->bit_rate;
    if (openStreamBitRates) {
        for (unsigned i = 0; i < ic->nb_streams; ++i)
            openStreamBitRates->push_back(ic->streams[i]->codecpar->bit_rate);
    }
    r = avformat_find_stream_info(ic.get(), nullptr);
    if (r < 0) {
        *error = "avformat_find_stream_info(" + path + "): " + AvError(r);
        return nullptr;
    }
    return ic;
}

// Copies everything out of the stream, extradata and metadata included, so the result stays valid
// after the format context is closed.
ProbedStream ReadStream(const AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
    ProbedStream s;
    s.index = st->index;
    const char* type = av_get_media_type_string(par->codec_type);
    s.codecType = type ? type : "unknown";
    s.codecName = avcodec_get_name(par->codec_id);
    s.codecId = par->codec_id;
    s.codecTag = par->codec_tag;
    s.width = par->width;
    s.height = par->height;
    s.profile = par->profile;
    s.level = par->level;
    s.fieldOrder = par->field_order;
    s.timeBase = st->time_base;
    s.rFrameRate = st->r_frame_rate;
    s.avgFrameRate = st->avg_frame_rate;
    s.sampleAspect = par->sample_aspect_ratio;
    s.colorPrimaries = par->color_primaries;
    s.colorTrc = par->color_trc;
    s.colorSpace = par->color_space;
    s.colorRange = par->color_range;
    s.chromaLocation = par->chroma_location;
    s.bitsPerCodedSample = par->bits_per_coded_sample;
    s.bitsPerRawSample = par->bits_per_raw_sample;
    // AVCodecParameters has one format field for both kinds of media: a pixel format for video, a
    // sample format for audio. It is stored only under the matching name.
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) s.pixFmt = par->format;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        s.sampleFmt = par->format;
        s.sampleRate = par->sample_rate;
        s.channels = par->ch_layout.nb_channels;
        // The mask is a union member that holds a channel mask only for native-order layouts; for
        // other orders channelMask keeps its default.
        if (par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) s.channelMask = par->ch_layout.u.mask;
        s.frameSize = par->frame_size;
        s.blockAlign = par->block_align;
    }
    s.bitRate = par->bit_rate;
    if (par->extradata && par->extradata_size > 0)
        s.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    s.metadata = ReadDictionary(st->metadata);
    size_t size = 0;
    const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    // A display matrix is nine int32 values, 36 bytes. It is copied to a local array because the
    // side data is a plain byte buffer, and shorter side data is treated as no matrix.
    if (matrix != nullptr && size >= 9 * sizeof(int32_t)) {
        int32_t m[9];
        std::memcpy(m, matrix, sizeof m);
        s.hasDisplayMatrix = true;
        s.rotation = av_display_rotation_get(m);
    }
    s.duration = st->duration;
    s.startTime = st->start_time;
    s.nbFrames = st->nb_frames;
    s.disposition = st->disposition;
    return s;
}

}  // namespace

// The returned pointer refers to an element of streams, so it is valid only while this ProbedFile
// and that container stay unchanged. Null means no stream has the type.
const ProbedStream* ProbedFile::FirstOfType(const std::string& codecType) const {
    for (const ProbedStream& s : streams) {
        if (s.codecType == codecType) return &s;
    }
    return nullptr;
}

// Returns pointers into packets, in demuxing order, under the same lifetime rule as FirstOfType.
std::vector<const ProbedPacket*> ProbedFile::PacketsOf(int streamIndex) const {
    std::vector<const ProbedPacket*> out;
    for (const ProbedPacket& p : packets) {
        if (p.streamIndex == streamIndex) out.push_back(&p);
    }
    return out;
}

// ok is set only at the very end. If reading packets fails midway, error is filled in but the
// streams and the packets read so far stay in the result.
ProbedFile ProbeFile(const std::string& path, bool withPackets, bool withPacketData) {
    ProbedFile f;
    std::vector<int64_t> declared;
    InputPtr ic = OpenInput(path, &f.error, &f.declaredBitRate, &declared);
    if (!ic) return f;
    f.formatName = ic->iformat ? ic->iformat->name : "";
    f.metadata = ReadDictionary(ic->metadata);
    f.bitRate = ic->bit_rate;
    f.duration = ic->duration;
    f.startTime = ic->start_time;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        f.streams.push_back(ReadStream(ic->streams[i]));
        // Probing can add streams that were not known when the file was opened, so declared may be
        // shorter than the stream list; such late streams keep the default declaredBitRate.
        if (i < declared.size()) f.streams.back().declaredBitRate = declared[i];
    }
    if (withPackets) {
        PacketPtr pkt(av_packet_alloc());
        int r;
        while ((r = av_read_frame(ic.get(), pkt.get())) >= 0) {
            ProbedPacket p;
            p.streamIndex = pkt->stream_index;
            p.pts = pkt->pts;
            p.dts = pkt->dts;
            p.duration = pkt->duration;
            p.pos = pkt->pos;
            p.flags = pkt->flags;
            p.size = pkt->size;
            // The hash is taken whether or not the payload is kept, so packets can be compared
            // without holding their bytes in memory.
            p.hash = Fnv1a64(pkt->data, static_cast<size_t>(pkt->size));
            if (withPacketData && pkt->size > 0) p.data.assign(pkt->data, pkt->data + pkt->size);
            f.packets.push_back(std::move(p));
            // Releases the payload so that the same AVPacket can be reused for the next read.
            av_packet_unref(pkt.get());
        }
        // The loop ends on any negative code, and only AVERROR_EOF means the file was read
        // through; anything else is reported as a failure.
        if (r != AVERROR_EOF) {
            f.error = "av_read_frame(" + path + "): " + AvError(r);
            return f;
        }
    }
    f.ok = true;
    return f;
}

// FNV-1a: xor the byte in, then multiply by the 64-bit prime. Passing one call's result as the
// next call's seed gives the same hash as one call over the joined bytes, which HashVideoFrame
// uses to go row by row. Empty input returns the seed.
uint64_t Fnv1a64(const void* data, size_t size, uint64_t seed) {
    uint64_t h = seed;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// Returns what the command wrote to standard output; standard error is not captured. exitCode
// stays -1 unless the command ran and exited normally, so a command that can't be started or is
// killed by a signal also gives -1.
std::string RunCommand(const std::string& cmd, int* exitCode) {
    if (exitCode) *exitCode = -1;
#ifdef _WIN32
    (void)cmd;  // the tools it runs are Linux tools
    return {};
#else
    // Flushes all open output streams first, so text still buffered in this process comes out
    // ahead of what the command prints itself.
    std::fflush(nullptr);
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    if (exitCode && status != -1 && WIFEXITED(status)) *exitCode = WEXITSTATUS(status);
    return out;
#endif
}

// Inside single quotes the shell takes every character literally except the quote itself, so each
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

// The tool path and the file path are quoted as single words, while extraArgs goes in as it
// stands, so one string can carry several options for the shell to split.
std::string FfprobeJson(const std::string& path, const std::string& extraArgs, int* exitCode) {
    const std::string cmd = ShellQuote(VANDRY_FFPROBE) + " -v error -print_format json " +
                            extraArgs + " " + ShellQuote(path);
    return RunCommand(cmd, exitCode);
}

// ---- Atoms ----

namespace {

// Offset is counted from the start of the file and points at the atom's size field; size covers
// the header as well as the body. The path joins the types from the top level down, such as
// moov/trak/mdia.
struct AtomRef {
    std::string path;
    char type[4];
    size_t offset;
    size_t size;
};

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Does no bounds check: the caller must make sure four bytes are there. Be32 is the checked form.
uint32_t RawBe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool TypeIs(const uint8_t* type, const char* name) {
    return std::memcmp(type, name, 4) == 0;
}

// Lists the atoms whose children begin right after the header. Atoms with fixed fields ahead of
// their children (meta, stsd, dref) are handled separately in Visit, and a type in neither group
// is recorded but not entered.
bool IsPlainContainer(const uint8_t* type) {
    static const char* const kContainers[] = {
        "moov", "trak", "mdia", "minf", "stbl", "dinf", "edts", "udta", "mvex", "moof", "traf",
        "tref", "mfra", "ilst", "wave", "sinf", "schi", "gmhd", "tapt", "clip", "matt", "imap"};
    for (const char* c : kContainers) {
        if (TypeIs(type, c)) return true;
    }
    return false;
}

// Walks the atom tree depth first and records a parent before its children, so the list is in file
// order. It keeps a reference to the file bytes, which must outlive it, and Walk moves the list
// out, so a walker serves for one walk.
class AtomWalker {
  public:
    explicit AtomWalker(const std::vector<uint8_t>& file) : file_(file) {}

    std::vector<AtomRef> Walk() {
        Children(0, file_.size(), "");
        return std::move(atoms_);
    }

  private:
    // Walks the sibling atoms in [begin, end) and recurses through Visit. Fewer than 8 bytes left
    // over can't hold a header and are ignored.
    void Children(size_t begin, size_t end, const std::string& parentPath) {
        size_t pos = begin;
        while (pos + 8 <= end) {
            uint64_t size = RawBe32(&file_[pos]);
            size_t header = 8;
            // A size field of 1 means that the real size is a 64-bit number after the type, which
            // makes the header 16 bytes long instead of 8.
            if (size == 1) {
                if (pos + 16 > end) return;
                size = static_cast<uint64_t>(RawBe32(&file_[pos + 8])) << 32 |
                       RawBe32(&file_[pos + 12]);
                header = 16;
            } else if (size == 0) {
                size = end - pos;  // runs to the end of its parent
            }
            // Comparing with the space left, not adding size to pos, keeps a huge 64-bit size from
            // wrapping around. The lower bound makes pos advance by at least 8 each round, so the
            // loop ends. A bad size stops this level only; atoms already recorded stay.
            if (size < header || size > end - pos) return;
            Visit(pos, static_cast<size_t>(size), header, parentPath);
            pos += static_cast<size_t>(size);
        }
    }

    void Visit(size_t pos, size_t size, size_t header, const std::string& parentPath) {
        const uint8_t* type = &file_[pos + 4];
        AtomRef ref;
        std::memcpy(ref.type, type, 4);
        ref.offset = pos;
        ref.size = size;
        ref.path = (parentPath.empty() ? "" : parentPath + "/") +
                   std::string(reinterpret_cast<const char*>(type), 4);
        atoms_.push_back(ref);
        const size_t body = pos + header;
        const size_t end = pos + size;

        // A new track must not inherit the previous track's handler, since SampleEntries picks its
        // field lengths by it.
        if (TypeIs(type, "trak")) handler_.clear();
        // The handler type sits at byte 16: 8 of header, 4 of version and flags, 4 of another type
        // field; with its own 4 bytes that needs 20. Only the hdlr directly under mdia counts,
        // because meta and QuickTime's minf can hold one too. It has to come before the track's
        // stsd to have effect.
        if (TypeIs(type, "hdlr") && size >= 20 && parentPath.size() >= 4 &&
            parentPath.compare(parentPath.size() - 4, 4, "mdia") == 0) {
            handler_.assign(reinterpret_cast<const char*>(&file_[pos + 16]), 4);
        }

        if (IsPlainContainer(type)) {
            Children(body, end, ref.path);
        } else if (TypeIs(type, "meta")) {
            // ISO meta is a full box; QuickTime's starts straight with its children.
            const bool full = body + 4 <= end && RawBe32(&file_[body]) == 0;
            // The two forms are told apart by the first word of the body: version and flags read
            // as 0, while a child atom starts with its nonzero size.
            Children(full ? body + 4 : body, end, ref.path);
        } else if (TypeIs(type, "stsd")) {
            // Skips 4 bytes of version and flags and the 4-byte entry count. The count isn't used;
            // the entries' own sizes drive the walk.
            if (body + 8 <= end) SampleEntries(body + 8, end, ref.path);
        } else if (TypeIs(type, "dref")) {
            // Data references have the same 8-byte lead-in, but their entries are ordinary atoms,
            // so the generic walk can take them.
            if (body + 8 <= end) Children(body + 8, end, ref.path);
        }
    }

    // Sample entries carry fixed fields before their child atoms; their length depends on the
    // track's handler (and for sound on the entry's version).
    void SampleEntries(size_t begin, size_t end, const std::string& stsdPath) {
        size_t pos = begin;
        while (pos + 8 <= end) {
            const size_t size = RawBe32(&file_[pos]);
            // Entry sizes are plain 32-bit values here: the special sizes 0 and 1 fall below 8 and
            // end the walk.
            if (size < 8 || size > end - pos) return;
            const uint8_t* type = &file_[pos + 4];
            AtomRef ref;
            std::memcpy(ref.type, type, 4);
            ref.offset = pos;
            ref.size = size;
            ref.path = stsdPath + "/" + std::string(reinterpret_cast<const char*>(type), 4);
            atoms_.push_back(ref);
            size_t fields = 0;
            // Video: 8 bytes of atom header, then 78 of fixed fields, so child atoms such as avcC
            // start at byte 86 of the entry.
            if (handler_ == "vide") {
                fields = 8 + 78;
            } else if (handler_ == "soun" && size >= 8 + 10) {
                // The sound version is at byte 16, after the header and 8 bytes common to all
                // sample entries, hence the check for 18 bytes. Version 0 has 28 bytes of fields,
                // version 1 adds 16 to make 44, and version 2 has 64.
                const uint16_t version =
                    static_cast<uint16_t>(file_[pos + 16] << 8 | file_[pos + 17]);
                fields = version == 1 ? 8 + 44 : version == 2 ? 8 + 64 : 8 + 28;
            }
            // For any other handler fields stays 0, so the entry is listed but its contents are
            // not searched.
            if (fields != 0 && fields <= size) Children(pos + fields, pos + size, ref.path);
            pos += size;
        }
    }

    const std::vector<uint8_t>& file_;
    std::vector<AtomRef> atoms_;
    std::string handler_;
};

// The file bytes go back to the caller along with the list, because each AtomRef is only an offset
// and size into them. An unreadable file gives an empty list, just like a file without atoms.
std::vector<AtomRef> ParseAtoms(const std::string& path, std::vector<uint8_t>* file) {
    if (!ReadWholeFile(path, file)) return {};
    return AtomWalker(*file).Walk();
}

[[noreturn]] void BeFail(size_t offset, size_t width, size_t size) {
    std::fprintf(stderr, "media_probe: read of %zu bytes at %zu past a %zu-byte atom\n", width,
                 offset, size);
    std::abort();
}

}  // namespace

// Each copy starts with the atom's own header, so offsets into it count from the size field, as
// AtomTimescale expects. Matches come in file order from any depth. Exactly four bytes of fourcc
// are compared.
std::vector<std::vector<uint8_t>> AllAtoms(const std::string& path, const char fourcc[4]) {
    std::vector<uint8_t> file;
    std::vector<std::vector<uint8_t>> out;
    for (const AtomRef& a : ParseAtoms(path, &file)) {
        if (std::memcmp(a.type, fourcc, 4) == 0)
            out.emplace_back(file.begin() + a.offset, file.begin() + a.offset + a.size);
    }
    return out;
}

// Returns the first match in file order, header included. A recorded atom has at least 8 bytes, so
// an empty result can only mean that none was found or the file couldn't be read.
std::vector<uint8_t> AtomBytes(const std::string& path, const char fourcc[4]) {
    std::vector<uint8_t> file;
    for (const AtomRef& a : ParseAtoms(path, &file)) {
        if (std::memcmp(a.type, fourcc, 4) == 0)
            return std::vector<uint8_t>(file.begin() + a.offset, file.begin() + a.offset + a.size);
    }
    return {};
}

bool FindAtom(const std::string& path, const char fourcc[4]) {
    std::vector<uint8_t> file;
    for (const AtomRef& a : ParseAtoms(path, &file)) {
        if (std::memcmp(a.type, fourcc, 4) == 0) return true;
    }
    return false;
}

std::vector<std::string> AtomPaths(const std::string& path) {
    std::vector<uint8_t> file;
    std::vector<std::string> out;
    for (const AtomRef& a : ParseAtoms(path, &file)) out.push_back(a.path);
    return out;
}

// Testing offset against the size first keeps the subtraction from wrapping below zero, so an
// offset past the end reaches BeFail instead of passing the check.
uint16_t Be16(const std::vector<uint8_t>& b, size_t offset) {
    if (offset > b.size() || b.size() - offset < 2) BeFail(offset, 2, b.size());
    return static_cast<uint16_t>(b[offset] << 8 | b[offset + 1]);
}

uint32_t Be32(const std::vector<uint8_t>& b, size_t offset) {
    if (offset > b.size() || b.size() - offset < 4) BeFail(offset, 4, b.size());
    return RawBe32(&b[offset]);
}

// Both halves go through the checked Be32, so a short buffer aborts with a message about a 4-byte
// read.
uint64_t Be64(const std::vector<uint8_t>& b, size_t offset) {
    return static_cast<uint64_t>(Be32(b, offset)) << 32 | Be32(b, offset + 4);
}

// Takes a whole mvhd or mdhd atom, header included. Returns 0 for another type or for one too
// short to hold the field.
uint32_t AtomTimescale(const std::vector<uint8_t>& atom) {
    if (atom.size() < 12) return 0;
    const bool known = TypeIs(&atom[4], "mvhd") || TypeIs(&atom[4], "mdhd");
    if (!known) return 0;
    // version 0: 32-bit creation and modification times; version 1: 64-bit ones.
    const size_t at = atom[8] == 1 ? 8 + 4 + 16 : 8 + 4 + 8;
    // The field starts at byte 20 in version 0 and at byte 28 in version 1, so the atom needs at
    // least 24 or 32 bytes.
    if (atom.size() < at + 4) return 0;
    return Be32(atom, at);
}

uint32_t MovieTimescale(const std::string& path) {
    return AtomTimescale(AtomBytes(path, "mvhd"));
}

// Gives one value per mdhd in file order; an mdhd that is too short contributes a 0, so the
// positions still line up.
std::vector<uint32_t> MediaTimescales(const std::string& path) {
    std::vector<uint32_t> out;
    for (const auto& atom : AllAtoms(path, "mdhd")) out.push_back(AtomTimescale(atom));
    return out;
}

// ---- Decoding ----

uint64_t HashVideoFrame(const AVFrame* frame) {
    const auto fmt = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
    // Hardware frames have no pixel rows in memory to read, so they hash to 0, as does an unknown
    // pixel format.
    if (desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) return 0;
    // Starting from format and size makes frames with equal bytes but different shapes hash
    // differently.
    const int header[3] = {frame->format, frame->width, frame->height};
    uint64_t h = Fnv1a64(header, sizeof header);
    const int planes = av_pix_fmt_count_planes(fmt);
    for (int p = 0; p < planes; ++p) {
        const int rowBytes = av_image_get_linesize(fmt, frame->width, p);
        // Planes 1 and 2 of a non-RGB format hold chroma and may have fewer rows; an alpha plane 3
        // keeps full height. With 4:2:0, 1080 rows give 540, and an odd 1081 rounds up to 541.
        const bool chroma = (p == 1 || p == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
        const int rows =
            chroma ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
        if (rowBytes <= 0 || frame->data[p] == nullptr) continue;
        for (int y = 0; y < rows; ++y) {
            // Rows are linesize bytes apart, but only the rowBytes that carry pixels are hashed,
            // so alignment padding can't change the result. The signed offset also allows a
            // negative linesize.
            h = Fnv1a64(frame->data[p] + static_cast<ptrdiff_t>(y) * frame->linesize[p],
                        static_cast<size_t>(rowBytes), h);
        }
    }
    return h;
}

namespace {

// Scales integer samples to the range -1 to just under 1: a 16-bit 16384 and an unsigned 8-bit 192
// both give 0.5. Values are copied with memcpy because the address is a plain byte pointer.
// Expects a packed format, so planar ones must be mapped first; unknown formats give silence.
float SampleAsFloat(const uint8_t* at, AVSampleFormat packed) {
    switch (packed) {
        case AV_SAMPLE_FMT_U8:
            return (static_cast<int>(*at) - 128) / 128.0f;
        case AV_SAMPLE_FMT_S16: {
            int16_t v;
            std::memcpy(&v, at, sizeof v);
            return v / 32768.0f;
        }
        case AV_SAMPLE_FMT_S32: {
            int32_t v;
            std::memcpy(&v, at, sizeof v);
            return static_cast<float>(v / 2147483648.0);
        }
        case AV_SAMPLE_FMT_S64: {
            int64_t v;
            std::memcpy(&v, at, sizeof v);
            return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
        }
        case AV_SAMPLE_FMT_FLT: {
            float v;
            std::memcpy(&v, at, sizeof v);
            return v;
        }
        case AV_SAMPLE_FMT_DBL: {
            double v;
            std::memcpy(&v, at, sizeof v);
            return static_cast<float>(v);
        }
        default:
            return 0.0f;
    }
}

// Records one decoded frame. Count, timestamp and corruption are noted for any media type, before
// the video and audio parts split.
void TakeFrame(const AVFrame* frame, AVMediaType type, DecodedStream* out) {
    ++out->framesDecoded;
    out->framePts.push_back(frame->best_effort_timestamp);
    if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags != 0)
        ++out->corruptFrames;
    if (type == AVMEDIA_TYPE_VIDEO) {
        out->width = frame->width;
        out->height = frame->height;
        out->pixFmt = frame->format;
        out->frameHashes.push_back(HashVideoFrame(frame));
        return;
    }
    if (type != AVMEDIA_TYPE_AUDIO) return;
    const auto fmt = static_cast<AVSampleFormat>(frame->format);
    const int channels = frame->ch_layout.nb_channels;
    const int bps = av_get_bytes_per_sample(fmt);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
    out->sampleRate = frame->sample_rate;
    out->channels = channels;
    out->sampleFmt = frame->format;
    out->samplesDecoded += frame->nb_samples;
    if (bps <= 0 || channels <= 0) return;
    const size_t n = static_cast<size_t>(frame->nb_samples);
    for (size_t s = 0; s < n; ++s) {
        for (int c = 0; c < channels; ++c) {
            // Planar audio has one buffer per channel, packed audio interleaves the channels in
            // one. For packed 16-bit stereo, sample 3 of channel 1 is at byte (3 * 2 + 1) * 2 =
            // 14. extended_data is used because data has room for only eight planes.
            const uint8_t* at = planar ? frame->extended_data[c] + s * bps
                                       : frame->extended_data[0] + (s * channels + c) * bps;
            out->samples.push_back(SampleAsFloat(at, packed));
        }
    }
    // samples is interleaved in either case, but raw keeps the decoder's own layout: for planar
    // formats each frame adds all of channel 0, then all of channel 1, and so on.
    if (planar) {
        for (int c = 0; c < channels; ++c)
            out->raw.insert(out->raw.end(), frame->extended_data[c],
                            frame->extended_data[c] + n * bps);
    } else {
        out->raw.insert(out->raw.end(), frame->extended_data[0],
                        frame->extended_data[0] + n * bps * channels);
    }
}

// Sends one packet (null flushes) and takes every frame that comes out.
void DecodeOne(AVCodecContext* ctx, const AVPacket* pkt, AVFrame* frame, DecodedStream* out) {
    // A rejected packet is counted and decoding carries on. The loop below empties the decoder on
    // each call, so the next packet isn't refused because of frames still waiting.
    if (avcodec_send_packet(ctx, pkt) < 0) ++out->decodeErrors;
    for (;;) {
        const int r = avcodec_receive_frame(ctx, frame);
        // EAGAIN means that the decoder wants more input, and EOF that it is drained after a
        // flush; both are normal ends.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) {
            ++out->decodeErrors;
            break;
        }
        TakeFrame(frame, ctx->codec_type, out);
        av_frame_unref(frame);
    }
}

CodecPtr OpenDecoder(const AVCodecParameters* par, AVRational timeBase, bool strict,
                     std::string* error) {
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr) {
        *error = std::string("no decoder for ") + avcodec_get_name(par->codec_id);
        return nullptr;
    }
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        *error = "avcodec_alloc_context3 failed";
        return nullptr;
    }
    int r = avcodec_parameters_to_context(ctx.get(), par);
    if (r < 0) {
        *error = "avcodec_parameters_to_context: " + AvError(r);
        return nullptr;
    }
    // Tells the decoder the unit of the packet timestamps, which it can't learn from the codec
    // parameters.
    ctx->pkt_timebase = timeBase;
    // A single thread avoids the output delay of frame threading, so frames and errors appear
    // close to the packet that caused them.
    ctx->thread_count = 1;
    // Makes decoders that honour the flag return an error on damage they would otherwise tolerate,
    // which then shows up in decodeErrors.
    if (strict) ctx->err_recognition |= AV_EF_EXPLODE;
    r = avcodec_open2(ctx.get(), codec, nullptr);
    if (r < 0) {
        *error = "avcodec_open2: " + AvError(r);
        return nullptr;
    }
    return ctx;
}

}  // namespace

// ok means that the file was read to its end and the decoder flushed, not that decoding was free
// of errors: those are in decodeErrors and corruptFrames.
DecodedStream DecodeAllFrames(const std::string& path, int streamIndex, bool strict) {
    DecodedStream out;
    InputPtr ic = OpenInput(path, &out.error, nullptr, nullptr);
    if (!ic) return out;
    if (streamIndex < 0 || static_cast<unsigned>(streamIndex) >= ic->nb_streams) {
        out.error = "no stream " + std::to_string(streamIndex) + " in " + path;
        return out;
    }
    const AVStream* st = ic->streams[streamIndex];
    CodecPtr ctx = OpenDecoder(st->codecpar, st->time_base, strict, &out.error);
    if (!ctx) return out;
    PacketPtr pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    int r;
    while ((r = av_read_frame(ic.get(), pkt.get())) >= 0) {
        if (pkt->stream_index == streamIndex) {
            ++out.packets;
            DecodeOne(ctx.get(), pkt.get(), frame.get(), &out);
        }
        av_packet_unref(pkt.get());
    }
    if (r != AVERROR_EOF) {
        out.error = "av_read_frame: " + AvError(r);
        return out;
    }
    // The null packet flushes frames that the decoder held back, for instance for reordering;
    // without it the last frames would be lost. After this the decoder takes no more input.
    DecodeOne(ctx.get(), nullptr, frame.get(), &out);
    out.ok = true;
    return out;
}

DecoderSetup DecoderSetup::FromStream(const ProbedStream& stream) {
    DecoderSetup setup;
    setup.codecId = stream.codecId;
    setup.codecTag = stream.codecTag;
    setup.extradata = stream.extradata;
    setup.width = stream.width;
    setup.height = stream.height;
    setup.sampleRate = stream.sampleRate;
    setup.channels = stream.channels;
    setup.bitsPerCodedSample = stream.bitsPerCodedSample;
    setup.blockAlign = stream.blockAlign;
    return setup;
}

// Decodes packets without a container, so what a demuxer would supply must come from setup;
// DecoderSetup::FromStream copies it from a probed stream.
DecodedStream DecodePackets(const DecoderSetup& setup,
                            const std::vector<std::vector<uint8_t>>& packets, bool strict) {
    DecodedStream out;
    struct ParFree {
        void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
    };
    std::unique_ptr<AVCodecParameters, ParFree> par(avcodec_parameters_alloc());
    if (!par) {
        out.error = "avcodec_parameters_alloc failed";
        return out;
    }
    par->codec_id = static_cast<AVCodecID>(setup.codecId);
    par->codec_type = avcodec_get_type(par->codec_id);
    par->codec_tag = setup.codecTag;
    // Decoders may read a little past the end of extradata, so FFmpeg requires zeroed padding
    // after it. The buffer must come from the av_malloc family because avcodec_parameters_free
    // releases it.
    if (!setup.extradata.empty()) {
        par->extradata = static_cast<uint8_t*>(
            av_mallocz(setup.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(par->extradata, setup.extradata.data(), setup.extradata.size());
        par->extradata_size = static_cast<int>(setup.extradata.size());
    }
    par->width = setup.width;
    par->height = setup.height;
    par->bits_per_coded_sample = setup.bitsPerCodedSample;
    par->block_align = setup.blockAlign;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        par->sample_rate = setup.sampleRate;
        // Only a channel count is known, so FFmpeg's default layout for that count is used, such
        // as stereo for 2.
        if (setup.channels > 0) av_channel_layout_default(&par->ch_layout, setup.channels);
    }
    CodecPtr ctx = OpenDecoder(par.get(), AVRational{1, 10000000}, strict, &out.error);
    if (!ctx) return out;
    PacketPtr pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    for (const std::vector<uint8_t>& bytes : packets) {
        if (av_new_packet(pkt.get(), static_cast<int>(bytes.size())) < 0) {
            out.error = "av_new_packet failed";
            return out;
        }
        if (!bytes.empty()) std::memcpy(pkt->data, bytes.data(), bytes.size());
        // Packets are numbered 0, 1, 2 and so on in place of real times, so the values in framePts
        // relate to positions in the input list.
        pkt->pts = pkt->dts = out.packets;
        ++out.packets;
        DecodeOne(ctx.get(), pkt.get(), frame.get(), &out);
        av_packet_unref(pkt.get());
    }
    DecodeOne(ctx.get(), nullptr, frame.get(), &out);
    out.ok = true;
    return out;
}

}  // namespace vtest
