#!/usr/bin/env bash
# ARC side by side: the first 1,500 files of the mixed corpus (by path, about
# 21 MB) are copied into one flat folder under 8.3 names (ARC keeps no
# folders), packed once by `arc a` (it stores, packs, squeezes or crunches
# each file as it sees fit) and once by `arc aq` (squashes instead of
# crunching); the archives are kept under $PB/archives/arc and made again
# only when the corpus is newer. Then kvarc, arc and nomarch list and
# extract each. Prints each tool's median time and the ratio to kvarc
# (above 1 means kvarc is faster), with the machine's load before and after.
#   bench/arc_bench.sh [MIXED-CORPUS]
# Environment: PB (default /tmp/perfbase), KVARC (the binary), RUNS (timed
# runs per tool, default 5), FILES (default 1500).
#
# Every extraction goes into a fresh empty folder; each command runs once
# untimed first so the page cache is warm. Every tool's output is compared
# with the source once, so a fast wrong answer cannot pass (arc 5.21q loses
# the last byte of some squeezed entries it writes itself; that shows here).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kvarc=$(readlink -f "${KVARC:-$top/build/bin/kvarc}")
runs=${RUNS:-5}
nfiles=${FILES:-1500}
PB=${PB:-/tmp/perfbase}
mixed=${1:-$PB/corpus/mixed}
src=$PB/corpus/arc-$nfiles
arcdir=$PB/archives/arc
out=$PB/out/arc  # a folder of its own: other benchmarks clear theirs
mkdir -p "$arcdir" "$out"
[ -x "$kvarc" ] || { echo "kvarc not found at $kvarc (build first or set KVARC)"; exit 1; }
[ -d "$mixed" ] || { echo "no corpus at $mixed (run ../shared/bench/make-corpus.sh)"; exit 1; }
command -v arc >/dev/null 2>&1 || { echo "arc is not installed"; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }

if [ ! -d "$src" ] || [ -n "$(find "$mixed" -newer "$src" -print -quit)" ]; then
  echo "copying the first $nfiles files of $mixed to $src (once)"
  rm -rf "$src"; mkdir -p "$src"
  (cd "$mixed" && find . -type f | LC_ALL=C sort) > "$out/files.list"
  head -n "$nfiles" "$out/files.list" | awk '{printf "%s\tF%04d.DAT\n", $0, NR - 1}' > "$out/copy.list"
  while IFS=$'\t' read -r from to; do cp "$mixed/$from" "$src/$to"; done < "$out/copy.list"
fi

fresh() { rm -rf "$out/run"; mkdir -p "$out/run"; sync; }

# CPU time (task clock, microsecond resolution) through perf when it is
# there; without it only wall times are shown.
cpuclock=()
if have perf && perf stat -x, -e task-clock -o /dev/null true >/dev/null 2>&1; then
  cpuclock=(perf stat -x, -e task-clock -o "$out/cpu" --)
fi

# Median wall time and median CPU time (user + system) in milliseconds of
# "$@", run in $out/run (fresh each time), as "WALL CPU"; a failing command
# is reported, not hidden. On a busy machine the CPU time is the steadier
# figure: the wall time also counts the wait for a core.
measure() {
  local t=() c=() s e rc
  fresh; (cd "$out/run" && "$@") >/dev/null 2>&1 </dev/null || true
  for _ in $(seq "$runs"); do
    fresh
    s=$(date +%s%N)
    rc=0; (cd "$out/run" && "$@") >/dev/null 2>"$out/err" </dev/null || rc=$?
    e=$(date +%s%N)
    if [ $rc -ne 0 ]; then echo "  ($1 exited $rc: $(head -c 200 "$out/err" | tr '\n' ' '))" >&2; fi
    t+=($(( (e - s) / 1000 )))
    # The CPU time in a run of its own: perf's start-up is no tool's time.
    if [ ${#cpuclock[@]} -gt 0 ]; then
      fresh; (cd "$out/run" && "${cpuclock[@]}" "$@") >/dev/null 2>&1 </dev/null || true
      c+=($(awk -F, '/task-clock/ {printf "%d", $1 * 1000}' "$out/cpu"))
    else
      c+=(0)
    fi
  done
  printf '%s %s\n' "$(printf '%s\n' "${t[@]}" | sort -n | awk '{a[NR]=$1} END{printf "%.1f", a[int((NR+1)/2)]/1000}')" \
    "$(printf '%s\n' "${c[@]}" | sort -n | awk '{a[NR]=$1} END{printf "%.1f", a[int((NR+1)/2)]/1000}')"
}

row() {  # label "wall cpu" "kvarc-wall kvarc-cpu"
  local w c kw kc
  read -r w c <<<"$2"
  read -r kw kc <<<"$3"
  printf '  %-16s %9s ms %5sx   cpu %6s ms %5sx\n' "$1" "$w" \
    "$(awk -v a="$w" -v b="$kw" 'BEGIN{printf "%.2f", (b > 0 ? a/b : 0)}')" "$c" \
    "$(awk -v a="$c" -v b="$kc" 'BEGIN{printf "%.2f", (b > 0 ? a/b : 0)}')"
}

# The extracted files must equal the source.
same() {  # folder label
  local n
  n=$(diff -rq "$src" "$1" 2>/dev/null | wc -l || true)
  [ "$n" -eq 0 ] || echo "  !! $2: $n differences from the source" >&2
  return 0
}

bytes=$(find "$src" -type f -printf '%s\n' | awk '{t+=$1} END{print t}')
echo "corpus $src: $nfiles files, $bytes bytes"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

for cmd in a aq; do
  arc=$arcdir/$cmd$nfiles.arc  # arc keeps 8.3 names: a longer one is cut
  # arc dates the archive like its newest entry: a stamp tells when it was made.
  if [ ! -f "$arc" ] || [ ! -f "$arc.made" ] || [ -n "$(find "$src" -newer "$arc.made" -print -quit)" ]; then
    echo "packing with arc $cmd (once)"
    rm -f "$arc"; (cd "$src" && arc "$cmd" "$arc" F*.DAT >/dev/null)
    touch "$arc.made"
  fi
  methods=$("$kvarc" l -s "$arc" | awk -F'\t' '$1 != "total" {n[$5]++} END{for (m in n) printf "%s %d, ", m, n[m]}')
  echo "$(basename "$arc") ($(stat -c %s "$arc") bytes; ${methods%, }): list"
  tk=$(measure "$kvarc" l "$arc")
  row "kvarc l" "$tk" "$tk"
  row "arc l" "$(measure arc l "$arc")" "$tk"
  have nomarch && row "nomarch -l" "$(measure nomarch -l "$arc")" "$tk"
  echo "$(basename "$arc"): extract"
  tk=$(measure "$kvarc" x -y -o . "$arc")
  row "kvarc x" "$tk" "$tk"
  fresh; (cd "$out/run" && "$kvarc" x -y -o . "$arc" >/dev/null 2>&1) && same "$out/run" "kvarc x"
  row "arc x" "$(measure arc x "$arc")" "$tk"
  fresh; (cd "$out/run" && arc x "$arc" >/dev/null 2>&1 </dev/null) || true; same "$out/run" "arc x"
  if have nomarch; then
    row "nomarch -U" "$(measure nomarch -U "$arc")" "$tk"
    fresh; (cd "$out/run" && nomarch -U "$arc" >/dev/null 2>&1) && same "$out/run" "nomarch"
  fi
  echo "$(basename "$arc"): test"
  tk=$(measure "$kvarc" t "$arc")
  row "kvarc t" "$tk" "$tk"
  row "arc t" "$(measure arc t "$arc")" "$tk"
  have nomarch && row "nomarch -t" "$(measure nomarch -t "$arc")" "$tk"
done
rm -rf "$out/run"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
