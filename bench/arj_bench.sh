#!/usr/bin/env bash
# ARJ side by side: arj packs the same tree with -m1 and -m4 (once; the
# archives are kept under $PB/archives/arj and made again only when the tree
# is newer), then kvarc, arj and 7z list and extract each. Prints each tool's
# median time and the ratio to kvarc (above 1 means kvarc is faster), with
# the machine's load before and after.
#   bench/arj_bench.sh [DIR]
# DIR defaults to $PB/corpus/mixed (the ~300 MB mixed corpus; corpora from
# ../shared/bench/make-corpus.sh). Environment: PB (default /tmp/perfbase),
# KVARC (the binary), RUNS (timed runs per tool, default 3).
#
# Every extraction goes into a fresh empty folder under $PB/out; each
# command runs once untimed first so the page cache is warm. Every tool's
# output is compared with the source once, so a fast wrong answer cannot
# pass.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kvarc=$(readlink -f "${KVARC:-$top/build/bin/kvarc}")
runs=${RUNS:-3}
PB=${PB:-/tmp/perfbase}
src=${1:-$PB/corpus/mixed}
arcdir=$PB/archives/arj
out=$PB/out/arj  # a folder of its own: other benchmarks clear theirs
mkdir -p "$arcdir" "$out"
[ -x "$kvarc" ] || { echo "kvarc not found at $kvarc (build first or set KVARC)"; exit 1; }
[ -d "$src" ] || { echo "no corpus at $src (run ../shared/bench/make-corpus.sh)"; exit 1; }
command -v arj >/dev/null 2>&1 || { echo "arj is not installed"; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }

fresh() { rm -rf "$out/run"; mkdir -p "$out/run"; sync; }

# Median wall time in milliseconds of "$@", run in $out/run (fresh each
# time); a failing command is reported, not hidden.
measure() {
  local t=() s e rc
  fresh; (cd "$out/run" && "$@") >/dev/null 2>&1 </dev/null || true
  for _ in $(seq "$runs"); do
    fresh
    s=$(date +%s%N)
    rc=0; (cd "$out/run" && "$@") >/dev/null 2>"$out/err" </dev/null || rc=$?
    e=$(date +%s%N)
    if [ $rc -ne 0 ]; then echo "  ($1 exited $rc: $(head -c 200 "$out/err" | tr '\n' ' '))" >&2; fi
    t+=($(( (e - s) / 1000 )))
  done
  printf '%s\n' "${t[@]}" | sort -n | awk '{a[NR]=$1} END{printf "%.1f", a[int((NR+1)/2)]/1000}'
}

row() {  # label ms kvarc-ms
  local ratio
  ratio=$(awk -v a="$2" -v b="$3" 'BEGIN{printf "%.2f", (b > 0 ? a/b : 0)}')
  printf '  %-24s %10s ms   %5sx\n' "$1" "$2" "$ratio"
}

# The extracted tree must equal the source (file contents).
same() {  # folder-holding-the-tree label
  local got=$1/$(basename "$src") n
  n=$(diff -rq "$src" "$got" 2>/dev/null | wc -l || true)
  [ "$n" -eq 0 ] || echo "  !! $2: $n differences from $src" >&2
  return 0
}

name=$(basename "$src")
parent=$(dirname "$src")
bytes=$(find "$src" -type f -printf '%s\n' | awk '{t+=$1} END{print t}')
files=$(find "$src" -type f | wc -l)
echo "corpus $src: $files files, $bytes bytes"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

for m in 1 4; do
  arc=$arcdir/$name-m$m.arj
  if [ ! -f "$arc" ] || [ -n "$(find "$src" -newer "$arc" -print -quit)" ]; then
    echo "packing $name with arj -m$m (once)"
    rm -f "$arc"; (cd "$parent" && arj a -y -r "-m$m" "$arc" "$name" >/dev/null)
  fi
  echo "$(basename "$arc") ($(stat -c %s "$arc") bytes): list"
  tk=$(measure "$kvarc" l "$arc")
  row "kvarc l" "$tk" "$tk"
  row "arj l" "$(measure arj l "$arc")" "$tk"
  have 7z && row "7z l" "$(measure 7z l "$arc")" "$tk"
  echo "$(basename "$arc"): extract"
  tk=$(measure "$kvarc" x -y -o . "$arc")
  row "kvarc x" "$tk" "$tk"
  fresh; (cd "$out/run" && "$kvarc" x -y -o . "$arc" >/dev/null 2>&1) && same "$out/run" "kvarc x"
  row "arj x" "$(measure arj x -y "$arc")" "$tk"
  fresh; (cd "$out/run" && arj x -y "$arc" >/dev/null 2>&1 </dev/null) && same "$out/run" "arj x"
  if have 7z; then
    row "7z x" "$(measure 7z x -y "$arc")" "$tk"
    fresh; (cd "$out/run" && 7z x -y "$arc" >/dev/null) && same "$out/run" "7z x"
  fi
done
rm -rf "$out/run"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
