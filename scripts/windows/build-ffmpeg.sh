#!/usr/bin/env bash
# Cross-builds x264 (static, 8-bit) and a minimal shared FFmpeg for 64-bit Windows into PREFIX,
# from Debian's own sources of the given versions (apt-get source; a deb-src entry must exist).
# Usage: build-ffmpeg.sh FFMPEG_VERSION X264_VERSION PREFIX JOBS
# Only what the plug-in opens and the Windows test host reads back is enabled; nothing is
# autodetected, threads are Win32's own, and no MinGW runtime DLL is needed beside the result.
set -euo pipefail
ffmpeg_version=$1 x264_version=$2 prefix=$3 jobs=$4
triplet=x86_64-w64-mingw32
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

log="$work/build.log"
# Runs a step with its output in the log, which is shown only when the step fails.
quietly() {
    "$@" >>"$log" 2>&1 || {
        tail -n 40 "$log" >&2
        echo "build-ffmpeg: failed: $*" >&2
        exit 1
    }
}

mkdir -p "$work/src" "$work/x264" "$work/ffmpeg"
(cd "$work/src" && quietly apt-get source "ffmpeg=$ffmpeg_version" "x264=$x264_version")
ffmpeg_src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'ffmpeg-*')
x264_src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'x264-*')
(
    cd "$work/x264"
    CC=$triplet-gcc-posix quietly "$x264_src/configure" --host=$triplet --cross-prefix=$triplet- \
        --prefix="$prefix" --enable-static --disable-cli --bit-depth=8 --enable-pic \
        --disable-opencl --disable-avs --disable-swscale --disable-lavf --disable-ffms \
        --disable-gpac --disable-lsmash
    quietly make -j"$jobs"
    quietly make install
)

codecs_pcm=pcm_s16be,pcm_s16le,pcm_s24be,pcm_s24le,pcm_f32be,pcm_f32le
(
    cd "$work/ffmpeg"
    PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" quietly "$ffmpeg_src/configure" \
        --prefix="$prefix" --target-os=mingw32 --arch=x86_64 --enable-cross-compile \
        --cross-prefix=$triplet- --cc=$triplet-gcc-posix --cxx=$triplet-g++-posix \
        --pkg-config=pkg-config --pkg-config-flags=--static \
        --enable-shared --disable-static --disable-autodetect --disable-debug \
        --enable-w32threads --disable-pthreads --disable-network \
        --disable-programs --disable-doc --disable-avdevice --disable-avfilter \
        --disable-swscale --disable-swresample --disable-postproc \
        --enable-gpl --enable-libx264 --disable-everything \
        --enable-muxer=mov,mp4 --enable-demuxer=mov --enable-protocol=file \
        --enable-encoder=libx264,prores,prores_aw,prores_ks,dnxhd,aac,$codecs_pcm \
        --enable-decoder=h264,prores,dnxhd,aac,$codecs_pcm \
        --enable-parser=h264,aac,dnxhd \
        --extra-ldflags="-static-libgcc" \
        --extra-libs="-Wl,-Bstatic -lwinpthread -Wl,-Bdynamic"
    quietly make -j"$jobs"
    quietly make install
)

# Delay-load import libraries, so that a DLL linked with them finds FFmpeg wherever it loads it
# from rather than on the host's search path.
cd "$prefix/lib"
for def in *.def; do
    name=$(basename "$def" .def)        # avformat-59
    lib=${name%-*}                      # avformat
    quietly $triplet-dlltool --input-def "$def" --dllname "$name.dll" \
        --output-delaylib "lib$lib.delay.a"
done
