#!/usr/bin/env bash
# Search and conversion side by side with the Linux tools, one run each by
# default:
#   search files     kvarc s -c -r -k p TEXT DIR | grep -a -F -c -r TEXT DIR
#   search a ZIP     kvarc s -c -k a TEXT X.zip  | unzip -p X.zip | grep -a -F -c TEXT
#   convert ZIP->TGZ kvarc cv X.zip Y.tgz (tested; also --no-test)
#                    | unzip -q X.zip -d D && tar -czf Y.tgz D && rm -rf D
#                    (a conversion leaves no extracted tree behind, so the
#                    reference removes its own too)
# Prints wall time (median of RUNS, default 1), peak memory, the match counts
# (kvarc counts matches, grep lines: the same when no line holds two) and the
# machine's load average before the runs.
#   bench/search_convert_bench.sh [CORPUS] [TEXT]
#     CORPUS: a folder under $PB/corpus (default mixed; mixed/usr/share/doc
#     for a shorter run), TEXT default "Copyright (C) 2"
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kvarc=${KVARC:-$top/build/bin/kvarc}
PB=${PB:-/tmp/perfbase}
runs=${RUNS:-1}
work=${WORK:-${TMPDIR:-/tmp}/kv-search-bench}
corpus=${1:-mixed}
text=${2:-Copyright (C) 2}
[ -x "$kvarc" ] || { echo "kvarc not found at $kvarc (set KVARC)"; exit 1; }
for p in grep zip unzip tar gzip /usr/bin/time; do
  command -v "$p" >/dev/null || { echo "$p missing"; exit 1; }
done
[ -d "$PB/corpus/$corpus" ] || { echo "no corpus at $PB/corpus/$corpus (run make-corpus.sh)"; exit 1; }
rm -rf "$work"; mkdir -p "$work"

run() {
  local times=() s e
  for _ in $(seq "$runs"); do
    eval "${PRE:-true}"
    s=$(date +%s%N)
    /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>/dev/null || true
    e=$(date +%s%N)
    times+=($(( (e - s) / 1000000 )))
  done
  secs=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END{printf "%.2f", a[int((NR+1)/2)]/1000}')
  peak=$(awk -F': ' '/Maximum resident set size/{print $2}' "$work/time.txt")
}
row() { awk -v n="$1" -v t="$2" -v p="$3" -v c="$4" 'BEGIN{printf "%-36s %8.2f %9.1f %10s\n", n, t, p/1024, c}'; }

dir=$PB/corpus/$corpus
files=$(find "$dir" -type f | wc -l)
bytes=$(find "$dir" -type f -printf '%s\n' | awk '{t+=$1} END{print t}')
(cd "$dir" && zip -q -r "$work/c.zip" .)
tar cf - "$dir" >/dev/null 2>&1 || true   # warm the page cache
echo "corpus $corpus: $files files, $bytes bytes; ZIP $(stat -c %s "$work/c.zip") bytes; text \"$text\""
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
printf '%-36s %8s %9s %10s\n' step "time s" "peak MiB" "count"

run "$kvarc" s -c -r -k p "$text" "$dir"
row "search files: kvarc s" "$secs" "$peak" "$(tail -1 "$work/out.txt" | cut -f3)"
run grep -a -F -c -r "$text" "$dir"
row "search files: grep -a -F -c -r" "$secs" "$peak" "$(awk -F: '{t+=$NF} END{print t}' "$work/out.txt")"

run "$kvarc" s -c -k a "$text" "$work/c.zip"
row "search ZIP: kvarc s" "$secs" "$peak" "$(tail -1 "$work/out.txt" | cut -f3)"
run sh -c 'unzip -p "$1" | grep -a -F -c "$2"' sh "$work/c.zip" "$text"
row "search ZIP: unzip -p | grep" "$secs" "$peak" "$(cat "$work/out.txt")"

PRE='rm -f "$work/k.tar" "$work/k.tar.gz"'
run "$kvarc" cv -y "$work/c.zip" "$work/k.tgz"
row "ZIP->TGZ: kvarc cv (tested)" "$secs" "$peak" "$(stat -c %s "$work/k.tar.gz")"
run "$kvarc" cv -y --no-test "$work/c.zip" "$work/k.tgz"
row "ZIP->TGZ: kvarc cv --no-test" "$secs" "$peak" "$(stat -c %s "$work/k.tar.gz")"
PRE='rm -rf "$work/u" "$work/r.tgz"'
run sh -c 'unzip -q "$1" -d "$2/u" && tar -czf "$2/r.tgz" -C "$2/u" . && rm -rf "$2/u"' sh "$work/c.zip" "$work"
row "ZIP->TGZ: unzip, tar -czf, rm -rf" "$secs" "$peak" "$(stat -c %s "$work/r.tgz")"
rm -rf "$work"
