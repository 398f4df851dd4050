#!/usr/bin/env python3
"""Writes the hand-made seeds of fuzz/corpus/<target>/: inputs in each target's own script form
that reach its deep paths (real parameter sets and audio configuration, whole multi-stream
sessions, ProRes batches). Run from anywhere; it rewrites only the seed-* files it makes.
Each encoder below mirrors the reader of its target; keep them in step."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# A 32x32 libx264 stream (main profile): SPS, PPS, an IDR picture and two P pictures.
SPS = bytes.fromhex("6764000aacb212d80880000003008000001907891324")
PPS = bytes.fromhex("68ebc3cb22c0")
IDR = bytes.fromhex(
    "658884097fcfa3f2b88d70197ff0b6e464d58f2f25b1c5028378112ed96d76ea966862dd1d68396282592be6"
    "0a9acf8095da2c273585a5ec7ad028002c134e16f1d538d2bc3c3869e71193a5eb6d1313daa1fe56a243c7d7"
    "78d5d52a873fdb892a24853b488fd68ee4261c11e8750dcb042580588de4b6863ad3fdcbb05e2dd55700ef72"
    "0fb16f64ad00c8ef42b94abf2e12aa6e4138091956451bb519009275301b32cb417ed2d53fae559786c9d679"
    "6fa4b9753f8678610d096e884f5996c4f2b914e84b98304981ebdb87f3358505173e61aed3505aa902836dff"
    "02f86441cf98dce943bd67476166e1bb8b68f9aaa8be876aba0f5991c45d9810b9229b3f1b745afb6ba6f554"
    "64d421f294ad65b41cbc8a7ab1b017f946f7ce5da7999bab8e65a5964e1ce2ba288c11999c9cc5df3a690d8a"
    "112b16e64f21ecb743baa2f504a6f936575422e6f7ecc376e7455e6a43cd1c7e4cbc00bfff215ea7")
P1 = bytes.fromhex("419a3b10a76640")
P2 = bytes.fromhex("419a4f0864ca610c7f7641")
# AAC LC, 48 kHz, stereo.
ASC = bytes.fromhex("119056e500")


def u8(v):
    return struct.pack("<B", v & 0xFF)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def i32(v):
    return struct.pack("<i", v)


def i64(v):
    return struct.pack("<q", v)


def count(v):
    """fuzz::ReadCount: 16 bits, or -32768 and then 32 bits."""
    if -32767 <= v <= 32767:
        return struct.pack("<h", v)
    return struct.pack("<h", -32768) + i32(v)


def frame_sizes(sizes):
    return count(len(sizes)) + b"".join(count(s) for s in sizes)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


# audio_write_fuzz ---------------------------------------------------------------------------
def audio_payload(head, fill):
    return u8(len(head)) + head + u8(fill)


def audio_call(op, sizes=None, length=0, head=b"", fill=0x21, duration_units=0, kind=None,
               times=None):
    out = u8(op)
    if op & 8:
        out += u8(kind)
    if sizes is not None:
        out += frame_sizes(sizes)
    out += count(length) + audio_payload(head, fill)
    if op & 16:
        out += i64(times[0]) + i64(times[1]) + i64(times[2])
    else:
        out += u16(duration_units)
    return out


def audio_seeds():
    aac = b"".join(audio_call(0, [100, 100, 100, 100], 400, b"\x21\x10", 0x21, 1333)
                   for _ in range(12))
    pcm = b"".join(audio_call(4, None, 4800, b"", 0x40, 1562) for _ in range(40))
    odd = (audio_call(0, [3, 0, -1, 5], 8, b"\x01", 1, 10) +
           audio_call(0, [64], 1 << 30, b"", 2, 10) +
           audio_call(0, [0, 0, 0], 0, b"", 3, 0) +
           audio_call(8, [10], 10, b"", 4, 5, kind=0) +
           audio_call(16, [2, 2], 4, b"", 5, times=(-1 << 62, 7, 1 << 62)) +
           audio_call(3 | 4 | 32, None, 40, b"abc", 6, 3) +
           audio_call(3 | 4 | 32, None, 3000, b"", 7, 3) +
           audio_call(3 | 4 | 32 | 64, None, 20, b"", 8, 3) +
           audio_call(1, [1, 1], 2, b"", 9, 9) +
           audio_call(2, [5, 5], 10, b"", 10, 9))
    for config in range(6):
        write("audio_write_fuzz", f"aac-{config}", u8(config) + aac)
        write("audio_write_fuzz", f"pcm-{config}", u8(config) + pcm)
        write("audio_write_fuzz", f"odd-{config}", u8(config) + odd)


# video_write_fuzz ---------------------------------------------------------------------------
def nal(unit, fill=0x55):
    """A unit in NalUnit's form: header, body length, head bytes, fill."""
    body = unit[1:24]
    return u8(unit[0]) + u16(len(unit) - 1) + u8(len(body)) + body + u8(fill)


def video_sample(form, units, key, times=None, reorder=0, split=False):
    op = form | (8 if key else 0) | (16 if times else 0) | (32 if split else 0)
    out = u8(op)
    if form == 4:
        raw = b"".join(b"\0\0\0\1" + u for u in units)
        out += u16(len(raw)) + raw
    else:
        out += u8(len(units) - 1) + b"".join(nal(u) for u in units)
        if form == 3:
            out += i32(4)  # the wrong prefix's offset: +0
    if times:
        out += i64(times[0]) + i64(times[1]) + i64(times[2])
    else:
        out += u8(reorder)
    return out


def video_seeds():
    params = u8(len(SPS)) + SPS + u8(len(PPS)) + PPS
    gop = [(IDR, True), (P1, False), (P2, False)]
    for config in range(6):
        for form in range(5):
            body = b"".join(video_sample(form, [u], key) for u, key in gop * 3)
            write("video_write_fuzz", f"form{form}-{config}", u8(config) + u8(3) + params + body)
        split = video_sample(4, [SPS, PPS, IDR], True, split=True) + \
            video_sample(4, [P1, P2], False, split=True)
        write("video_write_fuzz", f"split-{config}", u8(config) + u8(1) + params + split)
        host = b"".join(video_sample(0, [u], key, times=(n * 400000, n * 400000 - 800000, 400000))
                        for n, (u, key) in enumerate(gop * 2))
        write("video_write_fuzz", f"host-{config}", u8(config) + u8(0) + host)


# extra_data_fuzz ----------------------------------------------------------------------------
def host_bytes(data, shape=0, declared=None):
    declared = len(data) if declared is None else declared
    return u8(shape) + count(declared) + u8(min(len(data), 31)) + data[:31] + u8(data[-1] if data else 0)


def extra_seeds():
    audio = u8(0) + host_bytes(ASC) + i32(0)
    video = u8(1) + host_bytes(SPS) + host_bytes(PPS)
    for config in range(4):
        open_file = u8(3) + u8(config) + u8(16) + b"\x21" * 16
        write("extra_data_fuzz", f"file-{config}", audio + video + open_file)
    edges = (u8(0) + host_bytes(b"\x07" * 1024) + i32(0) +
             u8(0) + host_bytes(b"", 0x30, 1025) + i32(0) +
             u8(0) + host_bytes(b"", 0x21, -5) + i32(0) +
             u8(2) + u8(200) + host_bytes(b"\x01\x02") +
             u8(1) + host_bytes(b"\x09" * 1024) + host_bytes(b"", 0x10, 0) +
             u8(3) + u8(1) + u8(4) + b"\x65\x88\x84\x00")
    write("extra_data_fuzz", "edges", edges)


# media_info_fuzz ----------------------------------------------------------------------------
def info_write(video, payload, key=True, sizes=None):
    op = (0 if video else 1) | (2 if video else 0) | (4 if key else 0)
    out = u8(op) + u8(0) + u8(1) + u8(len(payload)) + payload
    if not video:
        out += frame_sizes(sizes if sizes is not None else [len(payload)])
    return out


def media_info_seeds():
    writes = (info_write(True, IDR[:190]) + info_write(False, b"\x21" * 64, sizes=[32, 32]) +
              info_write(True, P1, key=False) + info_write(False, b"\x21" * 20))
    for base in range(8):
        seed = u8(base) + u8(base % 2) + i64(12345678) + u8(0) + u8(0) + u8(4) + writes
        write("media_info_fuzz", f"base-{base}", seed)
    # XMP written and filled in, an AIGC label, a retained buffer, a codec buffer.
    xmp_flags = u8(25) + i32(3)  # field 25: extras.xmp.flags
    label = b"made by a model"
    pointers = (u8(1 | 8 | 16) + count(8) + b"codec-bu" + count(5) + b"retai" +
                u8(len(label)) + label + u8(0))
    write("media_info_fuzz", "extras", u8(0) + u8(0) + i64(0) + u8(1) + xmp_flags + pointers +
          u8(2) + writes)
    name = "".join(["été-", "\u6620\u50cf", "-\U0001F3AC"]).encode("utf-16-le")
    write("media_info_fuzz", "name", u8(2) + u8(2) + u16(len(name) // 2) + name + u8(0) +
          i64(0) + u8(0) + u8(0) + u8(1) + writes)
    # H.264 and AAC with the host's parameter sets and audio configuration in the slots.
    slots = u8(32 | 64) + u8(len(ASC)) + ASC + u8(len(SPS)) + SPS + u8(len(PPS)) + PPS
    write("media_info_fuzz", "slots", u8(2) + u8(1) + i64(0) + u8(0) + slots + u8(4) + writes)
    # Colour codes, rotation, alpha, DNxHR profile.
    colour = b"".join(u8(f) + i32(v) for f, v in [(5, 90), (6, 1), (7, 9), (8, 16), (9, 9)])
    write("media_info_fuzz", "colour", u8(1) + u8(0) + i64(0) + u8(5) + colour + u8(0) + u8(1) +
          writes)
    dnx = b"".join(u8(f) + i32(v) for f, v in [(10, 4), (11, 12), (12, 17)])
    write("media_info_fuzz", "dnxhr", u8(7) + u8(0) + i64(0) + u8(3) + dnx + u8(0) + u8(0))


# multi_stream_fuzz --------------------------------------------------------------------------
CREATE, ADD, INIT, WRITE, EXTRA, CLOSE = range(6)
VIDEO, AUDIO = 0, 1  # indices into kTypes


def add_stream(handle, type_index, out_index, video=None, audio=None, row=0):
    flags = (1 if video else 0) | (2 if audio else 0)
    out = u8(ADD) + u8(handle) + u8(0) + u8(type_index) + i32(1) + i32(out_index) + u8(out_index)
    out += u8(flags)
    if video:
        fourcc, rate = video
        out += u8(fourcc) + u8(1) + u8(1) + u8(rate)
    if audio:
        fourcc, rate, channels, bits = audio
        out += u8(fourcc) + u8(rate) + u8(channels + 1) + u8(bits)
    return out + u8(row)


def init(handle, container, path, row=0):
    return u8(INIT) + u8(handle) + u8(container) + u8(path) + u8(row) + i64(0)


def ms_write(handle, out_index, payload, video, key=True, at=0, sizes=None, row=0):
    flags = (1 if key else 0) | (2 if video else 0) | (8 if sizes is not None else 0)
    out = u8(WRITE) + u8(handle) + u8(out_index) + u8(flags) + u8(len(payload)) + payload + u8(at)
    if sizes is not None:
        out += frame_sizes(sizes)
    return out + u8(row)


def extra(handle, out_index, parts, row=0):
    blob = b"".join(i32(len(p)) + p for p in parts)
    return u8(EXTRA) + u8(handle) + u8(out_index) + count(len(blob)) + blob + u8(row)


def multi_stream_seeds():
    # MP4: H.264 on output 0, AAC on output 1, parameter sets and configuration as blobs.
    h264 = (u8(CREATE) + u8(1) +
            add_stream(0, VIDEO, 0, video=(2, 0)) +
            add_stream(0, AUDIO, 1, audio=(1, 0, 2, 0)) +
            extra(0, 0, [PPS, SPS]) + extra(0, 1, [ASC]) +
            init(0, 1, 1, 1))
    for n, (unit, key) in enumerate([(IDR, True), (P1, False), (P2, False)]):
        h264 += ms_write(0, 0, b"\0\0\0\1" + unit[:100], True, key, at=n)
        h264 += ms_write(0, 1, b"\x21" * 40, False, at=n, sizes=[20, 20])
    h264 += u8(CLOSE) + u8(0) + u8(1)
    write("multi_stream_fuzz", "h264-aac", h264)
    # MOV: ProRes and PCM, a subpicture entry, a second init, an entry of the same index.
    prores = (u8(CREATE) + u8(0) +
              add_stream(0, VIDEO, 0, video=(0, 0)) +
              add_stream(0, AUDIO, 1, audio=(0, 0, 2, 1)) +
              u8(ADD) + u8(0) + u8(0) + u8(3) + i32(0) + i32(0) + u8(2) + u8(4) + i32(0x20202020) +
              b"\x01\x41\x00" * 10 + u8(0) +
              init(0, 0, 0))
    for n in range(8):
        prores += ms_write(0, 0, b"\x00\x00\x01\x00icpf" + b"\x11" * 40, True, at=n)
        prores += ms_write(0, 1, b"\x10" * 120, False, at=n, sizes=[60, 60])
    prores += init(0, 0, 1) + ms_write(0, 1, b"\x10" * 12, False) + u8(CLOSE) + u8(0) + u8(0)
    write("multi_stream_fuzz", "prores-pcm", prores)
    # Two handles at once, writes by indices nothing routes, init without streams.
    two = (u8(CREATE) + u8(0) + u8(CREATE) + u8(1) + init(1, 0, 0) +
           add_stream(0, AUDIO, 2, audio=(1, 1, 1, 0)) + init(0, 1, 1) +
           ms_write(0, 3, b"\x21" * 10, False) + ms_write(0, 2, b"\x21" * 10, False) +
           ms_write(1, 0, b"\x21" * 10, True) + u8(CLOSE) + u8(1) + u8(0))
    write("multi_stream_fuzz", "two-handles", two)


# log_format_fuzz / path_text_fuzz -----------------------------------------------------------
def log_format_seeds():
    # Literal, directive parts (flags, width mode, precision mode, length, conversion), literal,
    # star width, star precision, the integer, then what the conversion reads.
    def call(flags, width_mode, precision_mode, length, conversion, tail=b"", before="qv_",
             after=" \n", width=0, precision=0, integer=0, digits=(3,)):
        out = u8(len(before)) + before.encode("utf-16-le")
        out += u8(flags) + u8(width_mode)
        if width_mode == 1:
            out += u8(len(digits) - 1) + bytes(digits)
        out += u8(precision_mode)
        if precision_mode == 2:
            out += u8(len(digits) - 1) + bytes(digits)
        out += u8(length) + u8(conversion)
        out += u8(len(after)) + after.encode("utf-16-le")
        return out + count(width) + count(precision) + i64(integer) + tail
    conversions = "diuoxXcspfFeEgGaA%"
    seed = b""
    for n, c in enumerate(conversions):
        tail = u8(12) + "Vandryff\u00e9\u20ac\U0001F3AC".encode("utf-16-le")[:12] if c == "s" else b""
        seed += call(n % 32, n % 3, n % 4, 0, conversions.index(c), tail, width=-7, precision=5,
                     integer=-1234567 * (n + 1))
        if n % 8 == 7:
            write("log_format_fuzz", f"conversions-{n // 8}", seed)
            seed = b""
    write("log_format_fuzz", "conversions-last", seed)
    write("log_format_fuzz", "narrow", call(1, 1, 2, 2, conversions.index("s"),
                                            u8(10) + "\u00e9t\u00e9 x".encode("utf-8") + b"abc"))
    write("log_format_fuzz", "long-double", call(2, 2, 3, 8, conversions.index("g"), u8(3),
                                                 width=20, precision=12, integer=0x400921FB54442D18))
    write("log_format_fuzz", "cap", call(0, 1, 0, 0, conversions.index("d"), digits=(6, 5, 5, 3, 6)))


def path_text_seeds():
    def runs(text, repeat=0):
        return b"".join(u16(ord(c)) + u8(repeat) for c in text)
    write("path_text_fuzz", "ascii", u8(0) + count(300) + runs("/dev/shm/out.mov"))
    write("path_text_fuzz", "cjk-long", u8(0) + count(9000) + runs("\u6620", 255) * 12)
    surrogates = u16(0xD83C) + u8(0) + u16(0xDFAC) + u8(0) + u16(0xDC00) + u8(0) + u16(0xD800) + u8(2)
    write("path_text_fuzz", "surrogates", u8(1) + count(12) + surrogates + runs("a\u00e9"))
    write("path_text_fuzz", "counted", u8(2) + count(5) + u16(0) + u8(3) + runs("\u00e9x", 1))
    write("path_text_fuzz", "utf8-cut", u8(3) + count(5) + "\u20ac\u20ac\u20ac".encode("utf-8"))


if __name__ == "__main__":
    audio_seeds()
    video_seeds()
    extra_seeds()
    media_info_seeds()
    multi_stream_seeds()
    log_format_seeds()
    path_text_seeds()
