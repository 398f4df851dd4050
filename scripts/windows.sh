#!/usr/bin/env bash
# Builds qv_Vandry.dll and KT_Log.dll for 64-bit Windows with MinGW-w64, beside an FFmpeg
# cross-built from Debian's own sources (cached outside the clone), runs the Windows test host
# under Wine and reads the files it wrote back on Linux. Ends with one line
# "windows: N passed, M failed"; the exit status is non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
triplet=x86_64-w64-mingw32
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
passed=0 failed=0
# A step that stops the script still leaves the closing line.
trap 'echo "windows: $passed passed, $((failed + 1)) failed (stopped early)"' ERR
./scripts/setup.sh scripts/packages-windows.txt

# apt-get source needs a deb-src entry for Debian: when there is none, one with the same URIs,
# suites and components as Debian's deb entries (debian.sources, or the deb lines of the old
# one-line lists). Other repositories are left alone: they may publish no sources.
ensure_deb_src() {
    local lists=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list)
    local sources=/etc/apt/sources.list.d/debian.sources
    if grep -qsE '^[[:space:]]*Types:.*deb-src' /etc/apt/sources.list.d/debian*.sources ||
        grep -qsE '^[[:space:]]*deb-src[[:space:]].*debian' "${lists[@]}"; then
        return
    fi
    local tmp
    tmp=$(mktemp)
    if [ -f "$sources" ]; then
        sed -E 's/^([[:space:]]*Types:).*/\1 deb-src/' "$sources" >"$tmp"
        $sudo install -m 644 "$tmp" /etc/apt/sources.list.d/debian-src.sources
    fi
    : >"$tmp"
    for f in "${lists[@]}"; do
        [ -f "$f" ] && sed -nE 's/^[[:space:]]*deb[[:space:]](.*debian.*)/deb-src \1/p' "$f" >>"$tmp"
    done
    if [ -s "$tmp" ]; then
        $sudo install -m 644 "$tmp" /etc/apt/sources.list.d/debian-src.list
    fi
    rm -f "$tmp"
    $sudo apt-get update -qq
}

# ---- FFmpeg for Windows, cached by what it is built from ----

installed_source_version() {  # source package name -> version of an installed binary of it
    dpkg-query -W -f='${db:Status-Abbrev} ${source:Package} ${source:Version}\n' |
        awk -v name="$1" '$1 == "ii" && $2 == name && !found { print $3; found = 1 }'
}
ffmpeg_version=$(dpkg-query -W -f='${source:Version}' libavformat-dev)
x264_version=$(installed_source_version x264)
if [ -z "$x264_version" ]; then
    ensure_deb_src
    x264_version=$(apt-cache showsrc x264 | awk '/^Version:/ && !found { print $2; found = 1 }')
fi
key=$(
    {
        echo "ffmpeg $ffmpeg_version x264 $x264_version"
        $triplet-gcc-posix --version | sed -n 1p
        dpkg-query -W -f='${Package} ${Version}\n' gcc-mingw-w64-x86-64-posix \
            mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 nasm
        sha256sum <scripts/windows/build-ffmpeg.sh
    } | sha256sum | cut -c1-16
)
cache_root=${VANDRY_CACHE:-/var/cache/vandry}
if ! { mkdir -p "$cache_root" 2>/dev/null && [ -w "$cache_root" ]; }; then
    cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/vandry
    mkdir -p "$cache_root"
fi
ffmpeg_root=$cache_root/ffmpeg-win64-$key
if [ -f "$ffmpeg_root/.complete" ]; then
    echo "windows: FFmpeg $ffmpeg_version with x264 $x264_version from the cache ($ffmpeg_root)"
else
    echo "windows: cross-building FFmpeg $ffmpeg_version with x264 $x264_version into $ffmpeg_root"
    ensure_deb_src
    # Built under a name of its own, so that a run beside this one never sees half a build.
    building=$(mktemp -d "$ffmpeg_root.building.XXXXXX")
    chmod 755 "$building"
    ./scripts/windows/build-ffmpeg.sh "$ffmpeg_version" "$x264_version" "$building" "$jobs" ||
        { rm -rf "$building" && false; }
    touch "$building/.complete"
    if [ -f "$ffmpeg_root/.complete" ]; then
        rm -rf "$building"  # another run finished first
    else
        rm -rf "$ffmpeg_root"
        mv "$building" "$ffmpeg_root"
    fi
    # Builds for other keys will not be used again.
    find "$cache_root" -mindepth 1 -maxdepth 1 -name 'ffmpeg-win64-*' ! -name '*.building.*' \
        ! -path "$ffmpeg_root" -exec rm -rf {} +
fi

# ---- The DLLs and the test host ----

toolchain=()  # only on the first configure: CMake keeps it
[ -f build-win64/CMakeCache.txt ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
cmake -S . -B build-win64 "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DVANDRY_FFMPEG_ROOT="$ffmpeg_root" >/dev/null
cmake --build build-win64 -j"$jobs"

check() {  # check NAME COMMAND...: counts and prints the outcome of COMMAND
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "ok   $name"
    else
        failed=$((failed + 1))
        echo "FAIL $name"
    fi
}

bin=build-win64/bin
imports() { $triplet-objdump -p "$1" | awk '/DLL Name:/ { print $3 }'; }
no_runtime_dlls() {
    ! imports "$1" | grep -qiE '^(libgcc|libstdc\+\+|libwinpthread)'
}
ffmpeg_delay_loaded() {
    ! imports "$bin/qv_Vandry.dll" | grep -qiE '^av(util|codec|format)-'
}
for dll in "$bin"/*.dll "$bin/windows_host.exe"; do
    check "$(basename "$dll") needs no MinGW runtime DLL" no_runtime_dlls "$dll"
done
check "qv_Vandry.dll imports FFmpeg only delay-loaded" ffmpeg_delay_loaded

# The host's folder holds the host and its KT_Log.dll; the plug-in and its FFmpeg are in a folder
# of their own; the host runs in a third. A second plug-in folder has no FFmpeg at all.
run=build-win64/run
rm -rf "$run"
mkdir -p "$run/host" "$run/plugin" "$run/plugin-bare" "$run/out" "$run/out-missing"
cp "$bin/windows_host.exe" "$bin/KT_Log.dll" "$run/host/"
cp "$bin/qv_Vandry.dll" "$bin"/av*.dll "$run/plugin/"
cp "$bin/qv_Vandry.dll" "$run/plugin-bare/"
run=$(cd "$run" && pwd)

wine=/usr/lib/wine/wine64
export WINEPREFIX=$PWD/build-win64/wine WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko prompts
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
run_host() {  # run_host MODE PLUGIN_FOLDER OUTPUT_FOLDER: the host's checks, counted here
    local out
    # Its console writes "\r\n".
    out=$(cd "$3" && timeout 600 "$wine" "$(winpath "$run/host/windows_host.exe")" "$1" \
        "$(winpath "$2")" "$(winpath "$3")" 2>"$3/stderr.txt" | tr -d '\r') || true
    echo "$out" | grep -vE '^[0-9]+ passed, [0-9]+ failed$' || true
    local summary
    summary=$(echo "$out" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -n 1) || true
    if [ -z "$summary" ]; then
        failed=$((failed + 1))
        echo "FAIL windows_host $1 did not finish (see $3/stderr.txt)"
        return
    fi
    passed=$((passed + $(echo "$summary" | awk '{ print $1 }')))
    failed=$((failed + $(echo "$summary" | awk '{ print $3 }')))
}
run_host write "$run/plugin" "$run/out"
run_host missing "$run/plugin-bare" "$run/out-missing"
/usr/lib/wine/wineserver -k 2>/dev/null || true

# ---- Read back on Linux ----

packets() {  # packets FILE STREAM: packets of the first stream of that type
    ffprobe -v error -count_packets -select_streams "$2:0" \
        -show_entries stream=nb_read_packets -of csv=p=0 "$1"
}
count_is() { [ "$(packets "$1" "$2")" = "$3" ]; }
# PCM in MOV has the sample rate as its time base, so the track lasts one tick per sample.
samples_are() {
    [ "$(ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts \
        -of csv=p=0 "$1")" = "$2" ]
}
has_stream() { [ -n "$(packets "$1" "$2")" ]; }
decodes_cleanly() {
    local errors
    errors=$(ffmpeg -nostdin -v error -xerror -i "$1" -map 0 -f null - 2>&1) && [ -z "$errors" ]
}
if [ -f "$run/out/written.txt" ]; then
    while IFS=$'\t' read -r name video audio pcm; do
        file="$run/out/$name"
        check "Linux reads $name: $video video packets" count_is "$file" v "$video"
        check "Linux reads $name: an audio track" has_stream "$file" a
        if [ "$audio" != 0 ]; then
            check "Linux reads $name: $audio audio packets" count_is "$file" a "$audio"
        fi
        if [ "$pcm" != 0 ]; then
            check "Linux reads $name: $pcm PCM samples" samples_are "$file" "$pcm"
        fi
        check "Linux decodes $name without error" decodes_cleanly "$file"
    done <"$run/out/written.txt"
else
    failed=$((failed + 1))
    echo "FAIL the test host listed no written files"
fi

echo "windows: $passed passed, $failed failed"
exit $((failed == 0 ? 0 : 1))
