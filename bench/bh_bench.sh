#!/usr/bin/env bash
# BH beside ZIP on the same tree: creates it with `kvarc a -m6` (deflate,
# normal) and `-mfuse` (LZH blocks) beside `zip -r -6` and `jlha c2o5`
# (-lh5-), then lists and extracts kvarc's deflate BH archive with kvarc
# beside `unzip` on zip's archive (and kvarc on the other two for scale).
# Prints each tool's median time, the sizes, and the ratio to kvarc (above 1
# means kvarc is faster), with the machine's load before and after.
#   bench/bh_bench.sh [DIR]
# DIR defaults to $PB/corpus/mixed/usr/include (72 MB of the mixed corpus;
# corpora from ../shared/bench/make-corpus.sh). Environment: PB (default
# /tmp/perfbase), KVARC (the binary), RUNS (timed runs per tool, default 3).
#
# Targets: BH listing and extraction faster than unzip; creation with
# deflate at least 1.5 times as fast as zip -6 at a size within 1 %; -mfuse
# at least 3 times as fast as jlha -lh5-.
#
# Every extraction goes into a fresh empty folder under $PB/out; each
# command runs once untimed first so the page cache is warm. Every output
# is compared with the source once, so a fast wrong answer cannot pass.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kvarc=$(readlink -f "${KVARC:-$top/build/bin/kvarc}")
runs=${RUNS:-3}
PB=${PB:-/tmp/perfbase}
src=${1:-$PB/corpus/mixed/usr/include}
arcdir=$PB/archives/bh
out=$PB/out/bh
mkdir -p "$arcdir" "$out"
[ -x "$kvarc" ] || { echo "kvarc not found at $kvarc (build first or set KVARC)"; exit 1; }
[ -d "$src" ] || { echo "no corpus at $src (run ../shared/bench/make-corpus.sh)"; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }

fresh() { rm -rf "$out/run"; mkdir -p "$out/run"; sync; }

# CPU time (task clock, microsecond resolution) through perf when it is
# there, else /usr/bin/time's (10 ms steps: too coarse for a listing).
cpuclock=()
if have perf && perf stat -x, -e task-clock -o /dev/null true >/dev/null 2>&1; then
  cpuclock=(perf stat -x, -e task-clock -o "$out/cpu" --)
fi

# Median wall time and median CPU time (user + system) in milliseconds of
# "$@", run in $out/run (fresh each time), as "WALL CPU"; a failing command
# is reported, not hidden. On a machine busy with other work the CPU time is
# the steadier figure. The wall clock is read in nanoseconds, the CPU time
# in a run of its own (perf's start-up is no tool's time).
measure() {
  local w=() c=() rc s e
  fresh; (cd "$out/run" && "$@") >/dev/null 2>&1 || true
  for _ in $(seq "$runs"); do
    fresh
    s=$(date +%s%N)
    rc=0; (cd "$out/run" && "$@") >/dev/null 2>"$out/err" || rc=$?
    e=$(date +%s%N)
    if [ $rc -ne 0 ]; then echo "  ($1 exited $rc: $(head -c 200 "$out/err" | tr '\n' ' '))" >&2; fi
    w+=($(( (e - s) / 1000 )))
    fresh
    if [ ${#cpuclock[@]} -gt 0 ]; then
      (cd "$out/run" && "${cpuclock[@]}" "$@") >/dev/null 2>&1 || true
      c+=($(awk -F, '/task-clock/ {printf "%d", $1 * 1000}' "$out/cpu"))
    else
      (cd "$out/run" && /usr/bin/time -f '%U %S' -o "$out/time" "$@") >/dev/null 2>&1 || true
      c+=($(tail -1 "$out/time" | awk '{printf "%d", ($1 + $2) * 1000000}'))
    fi
  done
  # Microseconds in, milliseconds with one decimal out.
  local med='{a[NR]=$1} END{printf "%.1f", a[int((NR+1)/2)]/1000}'
  echo "$(printf '%s\n' "${w[@]}" | sort -n | awk "$med") $(printf '%s\n' "${c[@]}" | sort -n | awk "$med")"
}

row() {  # label "WALL CPU" "kvarc-WALL kvarc-CPU" [size]
  local w c kw kc
  read -r w c <<<"$2"; read -r kw kc <<<"$3"
  printf '  %-26s %7s ms %5sx   cpu %7s ms %5sx   %s\n' "$1" "$w" \
    "$(awk -v a="$w" -v b="$kw" 'BEGIN{printf "%.2f", (b > 0 ? a/b : 0)}')" "$c" \
    "$(awk -v a="$c" -v b="$kc" 'BEGIN{printf "%.2f", (b > 0 ? a/b : 0)}')" "${4:-}"
}

# The extracted tree must equal the source (file contents); a difference
# is reported and the run goes on.
same() {  # folder-holding-the-tree label
  local got=$1/$(basename "$src") n
  n=$(diff -rq "$src" "$got" 2>/dev/null | wc -l || true)
  [ "$n" -eq 0 ] || echo "  !! $2: $n differences from the source" >&2
  return 0
}

name=$(basename "$src")
parent=$(dirname "$src")
bytes=$(find "$src" -type f -printf '%s\n' | awk '{t+=$1} END{print t}')
files=$(find "$src" -type f | wc -l)
echo "corpus $src: $files files, $bytes bytes"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

echo "create (-r, the tree below $(basename "$parent"))"
kd=$arcdir/kvarc-m6.bh; kf=$arcdir/kvarc-fuse.bh; z6=$arcdir/zip-6.zip; j5=$arcdir/jlha-lh5.lzh
# Each creation starts from no archive (the removal is part of the command).
create_kvarc='rm -f "$1"; cd "$4" && exec "$5" a -r "$2" "$1" "$3"'
tkd=$(measure sh -c "$create_kvarc" _ "$kd" -m6 "$name" "$parent" "$kvarc")
row "kvarc a -m6 (deflate)" "$tkd" "$tkd" "$(stat -c %s "$kd") bytes"
if have zip; then
  tz=$(measure sh -c 'rm -f "$1"; cd "$3" && exec zip -q -r -6 "$1" "$2"' _ "$z6" "$name" "$parent")
  row "zip -r -6" "$tz" "$tkd" "$(stat -c %s "$z6") bytes ($(awk -v a="$(stat -c %s "$kd")" -v b="$(stat -c %s "$z6")" 'BEGIN{printf "BH %+.2f%%", (a-b)*100/b}'))"
fi
tkf=$(measure sh -c "$create_kvarc" _ "$kf" -mfuse "$name" "$parent" "$kvarc")
row "kvarc a -mfuse (LZH)" "$tkf" "$tkf" "$(stat -c %s "$kf") bytes"
if have jlha; then
  tj=$(measure sh -c 'rm -f "$1"; cd "$3" && exec jlha c2o5 "$1" "$2"' _ "$j5" "$name" "$parent")
  row "jlha c2o5 (-lh5-)" "$tj" "$tkf" "$(stat -c %s "$j5") bytes"
fi

echo "list"
tk=$(measure "$kvarc" l "$kd")
row "kvarc l (deflate BH)" "$tk" "$tk"
row "kvarc l (LZH BH)" "$(measure "$kvarc" l "$kf")" "$tk"
if have unzip && [ -f "$z6" ]; then
  row "unzip -l (zip -6)" "$(measure unzip -l "$z6")" "$tk"
  row "unzip -Z1 (zip -6)" "$(measure unzip -Z1 "$z6")" "$tk"
fi

echo "extract"
tk=$(measure "$kvarc" x -y -o . "$kd")
row "kvarc x (deflate BH)" "$tk" "$tk"
fresh; (cd "$out/run" && "$kvarc" x -y -o . "$kd" >/dev/null 2>&1) && same "$out/run" "kvarc x (deflate)"
row "kvarc x (LZH BH)" "$(measure "$kvarc" x -y -o . "$kf")" "$tk"
fresh; (cd "$out/run" && "$kvarc" x -y -o . "$kf" >/dev/null 2>&1) && same "$out/run" "kvarc x (LZH)"
if have unzip && [ -f "$z6" ]; then
  row "unzip -q (zip -6)" "$(measure unzip -q -o "$z6")" "$tk"
  fresh; (cd "$out/run" && unzip -q -o "$z6" >/dev/null) && same "$out/run" "unzip"
fi
echo "test"
tk=$(measure "$kvarc" t "$kd")
row "kvarc t (deflate BH)" "$tk" "$tk"
have unzip && [ -f "$z6" ] && row "unzip -tq (zip -6)" "$(measure unzip -tq "$z6")" "$tk"
rm -rf "$out/run"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
