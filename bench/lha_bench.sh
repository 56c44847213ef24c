#!/usr/bin/env bash
# LHA side by side: creates the same tree with `kvarc a` (-lh5- and -lh6-)
# and jlha (-lh5-, -lh6-), then lists and extracts jlha's -lh5- archive and
# kvarc's own with kvarc, lhasa (`lha`) and 7z. Prints each tool's median
# time, the sizes, and the ratio to kvarc (above 1 means kvarc is faster),
# with the machine's load before and after.
#   bench/lha_bench.sh [DIR]
# DIR defaults to $PB/corpus/mixed/usr/include (72 MB of the mixed corpus;
# corpora from ../shared/bench/make-corpus.sh). Environment: PB (default
# /tmp/perfbase), KVARC (the binary), RUNS (timed runs per tool, default 3).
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
arcdir=$PB/archives/lha
out=$PB/out/lha
mkdir -p "$arcdir" "$out"
[ -x "$kvarc" ] || { echo "kvarc not found at $kvarc (build first or set KVARC)"; exit 1; }
[ -d "$src" ] || { echo "no corpus at $src (run ../shared/bench/make-corpus.sh)"; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }

fresh() { rm -rf "$out/run"; mkdir -p "$out/run"; sync; }

# Median wall time and median CPU time (user + system) in milliseconds of
# "$@", run in $out/run (fresh each time), as "WALL CPU"; a failing command
# is reported, not hidden. On a machine busy with other work the CPU time is
# the steadier figure.
measure() {
  local w=() c=() rc
  fresh; (cd "$out/run" && "$@") >/dev/null 2>&1 || true
  for _ in $(seq "$runs"); do
    fresh
    rc=0; (cd "$out/run" && /usr/bin/time -f '%e %U %S' -o "$out/time" "$@") >/dev/null 2>"$out/err" || rc=$?
    if [ $rc -ne 0 ]; then echo "  ($1 exited $rc: $(head -c 200 "$out/err" | tr '\n' ' '))" >&2; fi
    read -r e u s < <(tail -1 "$out/time")
    w+=($(awk -v e="$e" 'BEGIN{printf "%d", e*1000}'))
    c+=($(awk -v u="$u" -v s="$s" 'BEGIN{printf "%d", (u+s)*1000}'))
  done
  local mw mc
  mw=$(printf '%s\n' "${w[@]}" | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}')
  mc=$(printf '%s\n' "${c[@]}" | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}')
  echo "$mw $mc"
}

row() {  # label "WALL CPU" "kvarc-WALL kvarc-CPU" [size]
  local w c kw kc
  read -r w c <<<"$2"; read -r kw kc <<<"$3"
  printf '  %-24s %7s ms %5sx   cpu %7s ms %5sx   %s\n' "$1" "$w" \
    "$(awk -v a="$w" -v b="$kw" 'BEGIN{printf "%.2f", (b > 0 ? a/b : 0)}')" "$c" \
    "$(awk -v a="$c" -v b="$kc" 'BEGIN{printf "%.2f", (b > 0 ? a/b : 0)}')" "${4:-}"
}

# The extracted tree must equal the reference tree (file contents); a
# difference is reported and the run goes on.
same() {  # folder-holding-the-tree label reference
  local got=$1/$(basename "$src") n
  n=$(diff -rq "$3" "$got" 2>/dev/null | wc -l || true)
  [ "$n" -eq 0 ] || echo "  !! $2: $n differences from $3" >&2
  return 0
}

name=$(basename "$src")
parent=$(dirname "$src")
bytes=$(find "$src" -type f -printf '%s\n' | awk '{t+=$1} END{print t}')
files=$(find "$src" -type f | wc -l)
echo "corpus $src: $files files, $bytes bytes"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

echo "create (-r, the tree below $(basename "$parent"))"
k5=$arcdir/kvarc-lh5.lzh; k6=$arcdir/kvarc-lh6.lzh; j5=$arcdir/jlha-lh5.lzh; j6=$arcdir/jlha-lh6.lzh
# Each creation starts from no archive (the removal is part of the command).
create_kvarc='rm -f "$1"; cd "$4" && exec "$5" a -r "$2" "$1" "$3"'
create_jlha='rm -f "$1"; cd "$4" && exec jlha "c2$2" "$1" "$3"'
tk5=$(measure sh -c "$create_kvarc" _ "$k5" -m1 "$name" "$parent" "$kvarc")
tk6=$(measure sh -c "$create_kvarc" _ "$k6" -m6 "$name" "$parent" "$kvarc")
row "kvarc a -m1 (-lh5-)" "$tk5" "$tk5" "$(stat -c %s "$k5") bytes"
row "kvarc a -m6 (-lh6-)" "$tk6" "$tk5" "$(stat -c %s "$k6") bytes"
if have jlha; then
  tj5=$(measure sh -c "$create_jlha" _ "$j5" o5 "$name" "$parent")
  tj6=$(measure sh -c "$create_jlha" _ "$j6" o6 "$name" "$parent")
  row "jlha c2o5 (-lh5-)" "$tj5" "$tk5" "$(stat -c %s "$j5") bytes"
  row "jlha c2o6 (-lh6-)" "$tj6" "$tk6" "$(stat -c %s "$j6") bytes"
else
  echo "  (jlha not installed: jlha-utils)"; j5=$k5
fi

# jlha's archive must give back the source; kvarc's archive, what lhasa
# takes out of it (so a file kvarc a left out does not hide the decoders'
# result: it is counted on its own).
ref=$out/lhasa-ref
if have lha; then
  rm -rf "$ref"; mkdir -p "$ref"; (cd "$ref" && lha -xq "$k5" >/dev/null)
  stored=$(find "$ref" -type f | wc -l)
  [ "$stored" -eq "$files" ] || echo "  note: kvarc a stored $stored of $files files"
fi
for arc in "$j5" "$k5"; do
  want=$src
  [ "$arc" = "$k5" ] && have lha && want=$ref/$(basename "$src")
  echo "$(basename "$arc"): list"
  tk=$(measure "$kvarc" l "$arc")
  row "kvarc l" "$tk" "$tk"
  have lha && row "lha -l" "$(measure lha -l "$arc")" "$tk"
  have 7z && row "7z l" "$(measure 7z l "$arc")" "$tk"
  echo "$(basename "$arc"): extract"
  tk=$(measure "$kvarc" x -y -o . "$arc")
  row "kvarc x" "$tk" "$tk"
  fresh; (cd "$out/run" && "$kvarc" x -y -o . "$arc" >/dev/null) && same "$out/run" "kvarc x" "$want"
  if have lha; then
    row "lha -x" "$(measure lha -xq "$arc")" "$tk"
    fresh; (cd "$out/run" && lha -xq "$arc" >/dev/null) && same "$out/run" "lha -x" "$want"
  fi
  if have 7z; then
    row "7z x" "$(measure 7z x -y "$arc")" "$tk"
    fresh; (cd "$out/run" && 7z x -y "$arc" >/dev/null) && same "$out/run" "7z x" "$want"
  fi
done
rm -rf "$out/run" "$ref"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
