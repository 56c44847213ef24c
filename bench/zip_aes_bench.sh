#!/usr/bin/env bash
# Extracts and tests AES-256 ZIP archives beside 7-Zip: archives made once by
# `7z a -tzip -mem=AES256` with Deflate and with LZMA (and one of each made
# by kvarc --aes), then `kvarc x -p` against `7z x -p` and `kvarc t -p`
# against `7z t -p`, each the median of RUNS runs in a fresh target, with the
# ratio to kvarc (above 1 means kvarc is faster). kvarc's output is compared
# with the corpus once.
#   bench/zip_aes_bench.sh [CORPUS-FOLDER]
# Environment: PB (corpora root, default /tmp/perfbase; make them with
# ../shared/bench/make-corpus.sh; default folder: its mixed/usr/include),
# KVARC (the binary), RUNS (default 3).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kvarc=${KVARC:-$top/build/bin/kvarc}
runs=${RUNS:-3}
PB=${PB:-/tmp/perfbase}
corpus=${1:-$PB/corpus/mixed/usr/include}
work=$PB/zip_aes
pw='bench pass'
[ -x "$kvarc" ] || { echo "kvarc not found at $kvarc (build first or set KVARC)"; exit 1; }
[ -d "$corpus" ] || { echo "no corpus at $corpus (run make-corpus.sh or name a folder)"; exit 1; }
command -v 7z >/dev/null || { echo "7z is not installed"; exit 1; }
mkdir -p "$work"
parent=$(dirname "$corpus")
base=$(basename "$corpus")

make_archives() {
  local a
  for m in Deflate LZMA; do
    a=$work/7z-$m.zip
    [ -f "$a" ] || (cd "$parent" && 7z a -tzip -bd -mem=AES256 -mm=$m -mx=5 "-p$pw" "$a" "$base" >/dev/null)
  done
  for m in deflate lzma; do
    a=$work/kvarc-$m.zip
    [ -f "$a" ] || (cd "$parent" && "$kvarc" a -r -mm=$m -p "$pw" --aes "$a" "$base" >/dev/null)
  done
}

fresh() { rm -rf "$work/run"; mkdir -p "$work/run"; sync; }

# Median wall time in seconds; a failing command is reported.
measure() {
  local t=() s e rc
  fresh; "$@" >/dev/null 2>&1 || true
  for _ in $(seq "$runs"); do
    fresh
    s=$(date +%s%N)
    rc=0; "$@" >/dev/null 2>"$work/err" || rc=$?
    e=$(date +%s%N)
    [ $rc -eq 0 ] || echo "  ($1 exited $rc: $(head -c 200 "$work/err" | tr '\n' ' '))" >&2
    t+=($(( (e - s) / 1000000 )))
  done
  printf '%s\n' "${t[@]}" | sort -n | awk '{a[NR]=$1} END{printf "%.2f", a[int((NR+1)/2)]/1000}'
}

make_archives
echo "corpus: $corpus ($(du -sh "$corpus" | cut -f1)), RUNS=$runs, load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-18s %10s %10s %7s %10s %10s %7s\n' archive "kvarc x" "7z x" ratio "kvarc t" "7z t" ratio
for a in 7z-Deflate 7z-LZMA kvarc-deflate kvarc-lzma; do
  f=$work/$a.zip
  kx=$(measure "$kvarc" x -y -p "$pw" -o "$work/run" "$f")
  sx=$(measure 7z x -y "-p$pw" "-o$work/run" "$f")
  kt=$(measure "$kvarc" t -p "$pw" "$f")
  st=$(measure 7z t "-p$pw" "$f")
  printf '%-18s %9ss %9ss %6.2fx %9ss %9ss %6.2fx\n' "$a.zip" "$kx" "$sx" "$(echo "$sx / $kx" | bc -l)" \
    "$kt" "$st" "$(echo "$st / $kt" | bc -l)"
done
# Once: kvarc's output is the corpus.
fresh
"$kvarc" x -y -p "$pw" -o "$work/run" "$work/7z-LZMA.zip" >/dev/null
diff -r "$corpus" "$work/run/$base" >/dev/null && echo "kvarc output identical to the corpus" || echo "kvarc output DIFFERS"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
