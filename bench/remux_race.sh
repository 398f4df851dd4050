#!/usr/bin/env bash
# vandry-host remux against `ffmpeg -i IN -map 0 -c copy OUT` on the same inputs, in turn (A B A B),
# as whole processes: wall, CPU (user + system) and peak resident memory from /usr/bin/time, the
# medians of each and of the pair-by-pair ratios host/ffmpeg.
#
#   bench/remux_race.sh [--gb N] [--runs N] [--dir DIR]... [--host PATH] [--tiny] [--keep]
#
# The inputs (ProRes 422 HQ 1080p + 24-bit PCM in MOV, H.264 720p60 with B-frames + AAC in MP4,
# each at least N GB, default 1) are made once with the ffmpeg tool, by looping a short encoded
# clip, and copied into every DIR (default /dev/shm and /var/tmp), so that each file system reads
# and writes its own. --tiny makes one-second inputs and runs each command once: a check that the
# race still runs, not a measurement.
set -euo pipefail
cd "$(dirname "$0")/.."

gb=1
runs=5
tiny=0
keep=0
host=build/bin/vandry-host
dirs=()
while [ $# -gt 0 ]; do
    case "$1" in
        --gb) gb=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --dir) dirs+=("$2"); shift 2 ;;
        --host) host=$2; shift 2 ;;
        --tiny) tiny=1; shift ;;
        --keep) keep=1; shift ;;
        *) echo "usage: $0 [--gb N] [--runs N] [--dir DIR]... [--host PATH] [--tiny] [--keep]" >&2
           exit 2 ;;
    esac
done
if [ ${#dirs[@]} = 0 ]; then
    for d in /dev/shm /var/tmp; do [ -d "$d" ] && [ -w "$d" ] && dirs+=("$d"); done
    [ ${#dirs[@]} -gt 0 ] || dirs=("${TMPDIR:-/tmp}")
fi
[ -x "$host" ] || { echo "remux_race: no $host; build first" >&2; exit 1; }
host=$(cd "$(dirname "$host")" && pwd)/$(basename "$host")
if [ "$tiny" = 1 ]; then runs=1; fi

work=()
cleanup() { [ "$keep" = 1 ] || for w in "${work[@]}"; do rm -rf "$w"; done; }
trap cleanup EXIT
for d in "${dirs[@]}"; do work+=("$(mktemp -d "$d/remux-race.XXXXXX")"); done

ff() { ffmpeg -nostdin -hide_banner -v error -y "$@"; }

# A short clip, then looped by stream copy until the file has at least the wanted size.
make_input() {  # name, clip seconds, then the encoding options
    local name=$1 seconds=$2; shift 2
    local clip="${work[0]}/clip-$name" out="${work[0]}/$name"
    if [ "$tiny" = 1 ]; then seconds=1; fi
    ff "$@" -t "$seconds" "$clip"
    local size loops=0
    size=$(stat -c %s "$clip")
    if [ "$tiny" = 0 ]; then loops=$(( (gb * 1000000000 + size - 1) / size - 1 )); fi
    ff -stream_loop "$loops" -i "$clip" -map 0 -c copy "$out"
    rm -f "$clip"
    for w in "${work[@]:1}"; do cp "$out" "$w/$name"; done
}

if [ "$tiny" = 1 ]; then size=320x180; hd=320x180; else size=1920x1080; hd=1280x720; fi
echo "making the inputs (at least $gb GB each unless --tiny)"
make_input prores_pcm.mov 2 \
    -f lavfi -i "testsrc2=size=$size:rate=25,noise=alls=12:allf=t" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -map 0 -map 1 -c:v prores_ks -profile:v hq -c:a pcm_s24le -ac 2
make_input h264_aac.mp4 10 \
    -f lavfi -i "testsrc2=size=$hd:rate=60,noise=alls=8:allf=t" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -map 0 -map 1 -c:v libx264 -preset veryfast -bf 3 -g 120 -b:v 4M -pix_fmt yuv420p \
    -c:a aac -b:a 128k -ac 2

# One timed run: "wall user sys peak-KiB" on stdout.
timed() {
    local t
    t=$(mktemp)
    /usr/bin/time -o "$t" -f "%e %U %S %M" "$@" >/dev/null 2>>"$log" || {
        echo "remux_race: failed: $*" >&2; cat "$log" >&2; rm -f "$t"; exit 1; }
    cat "$t"
    rm -f "$t"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '\n%-14s %-22s %5s  %-27s %-27s %s\n' input "file system" runs \
    "host wall/cpu s, MiB" "ffmpeg wall/cpu s, MiB" "host/ffmpeg wall  cpu  peak"
for w in "${work[@]}"; do
    fs=$(df --output=fstype "$w" | tail -n 1)
    log="$w/race.log"
    for name in prores_pcm.mov h264_aac.mp4; do
        in="$w/$name" ext=${name##*.}
        rows=$(mktemp)
        for ((r = 0; r <= runs; r++)); do  # run 0 warms the caches and is not counted
            a=$(timed "$host" --log "$w/vandry-host.log" remux --no-progress "$in" "$w/out-host.$ext")
            rm -f "$w/out-host.$ext"
            b=$(timed ffmpeg -nostdin -hide_banner -v error -y -i "$in" -map 0 -c copy "$w/out-ffmpeg.$ext")
            rm -f "$w/out-ffmpeg.$ext"
            [ "$r" = 0 ] || echo "$a $b" >>"$rows"
        done
        col() { awk "{ print $1 }" "$rows" | median; }
        printf '%-14s %-22s %5s  %6.2f %6.2f %8.1f      %6.2f %6.2f %8.1f      %5.3f %5.3f %5.3f\n' \
            "$name" "$fs $(dirname "$w")" "$runs" \
            "$(col '$1')" "$(col '$2 + $3')" "$(col '$4 / 1024')" \
            "$(col '$5')" "$(col '$6 + $7')" "$(col '$8 / 1024')" \
            "$(col '$1 / $5')" "$(col '($2 + $3) / ($6 + $7)')" "$(col '$4 / $8')"
        rm -f "$rows"
    done
done
