#!/usr/bin/env bash
# Cabinets of the mixed corpus, side by side with the Debian cabinet tools:
#   create:  kvarc a -r -m6 (MSZIP)  and  gcab -c -z
#   extract: kvarc x, cabextract and gcab -x, all from gcab's cabinet (the
#            same input), and kvarc x from its own cabinet
# Prints wall time (median of RUNS, default 3), cabinet size, peak memory and
# the machine's load average before the runs.
#   bench/cab_bench.sh [CORPUS]   (a name under $PB/corpus, default mixed)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kvarc=${KVARC:-$top/build/bin/kvarc}
PB=${PB:-/tmp/perfbase}
runs=${RUNS:-3}
work=${WORK:-${TMPDIR:-/tmp}/kv-cab-bench}
corpus=${1:-mixed}
[ -x "$kvarc" ] || { echo "kvarc not found at $kvarc (set KVARC)"; exit 1; }
for p in gcab cabextract /usr/bin/time; do command -v "$p" >/dev/null || { echo "$p missing"; exit 1; }; done
[ -d "$PB/corpus/$corpus" ] || { echo "no corpus at $PB/corpus/$corpus (run make-corpus.sh)"; exit 1; }
rm -rf "$work"; mkdir -p "$work"

# run CMD...: median wall seconds in $secs, peak KiB of the last run in $peak.
# PRE, when set, is evaluated before each run (clearing an output folder).
run() {
  local times=() s e
  for _ in $(seq "$runs"); do
    eval "${PRE:-true}"
    s=$(date +%s%N)
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1 || echo "failed: $*" >&2
    e=$(date +%s%N)
    times+=($(( (e - s) / 1000000 )))
  done
  secs=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END{printf "%.2f", a[int((NR+1)/2)]/1000}')
  peak=$(awk -F': ' '/Maximum resident set size/{print $2}' "$work/time.txt")
}

cd "$PB/corpus"
mapfile -t files < <(find "$corpus" -type f | LC_ALL=C sort)
bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{t+=$1} END{print t}')
tar cf - "$corpus" >/dev/null 2>&1 || true   # warm the page cache
echo "corpus $corpus: ${#files[@]} files, $bytes bytes; load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
printf '%-30s %8s %12s %9s\n' step "time s" "size" "peak MiB"
row() { awk -v n="$1" -v t="$2" -v s="$3" -v p="$4" 'BEGIN{printf "%-30s %8.2f %12s %9.1f\n", n, t, s, p/1024}'; }

PRE="rm -f '$work/kv.cab'" run "$kvarc" a -r -m6 "$work/kv.cab" "$corpus"
kc=$secs; ks=$(stat -c %s "$work/kv.cab"); row "create kvarc a -m6" "$secs" "$ks" "$peak"
PRE="rm -f '$work/g.cab'" run gcab -c -z "$work/g.cab" "${files[@]}"
gc=$secs; gs=$(stat -c %s "$work/g.cab"); row "create gcab -c -z" "$secs" "$gs" "$peak"

PRE="rm -rf '$work/x'" run "$kvarc" x -y -o "$work/x" "$work/g.cab"
kx=$secs; row "extract kvarc x (gcab's)" "$secs" "-" "$peak"
PRE="rm -rf '$work/x'" run cabextract -q -d "$work/x" "$work/g.cab"
cx=$secs; row "extract cabextract" "$secs" "-" "$peak"
PRE="rm -rf '$work/x'; mkdir -p '$work/x'" run gcab -x -C "$work/x" "$work/g.cab"
gx=$secs; row "extract gcab -x" "$secs" "-" "$peak"
PRE="rm -rf '$work/x'" run "$kvarc" x -y -o "$work/x" "$work/kv.cab"
row "extract kvarc x (its own)" "$secs" "-" "$peak"

awk -v kc="$kc" -v gc="$gc" -v ks="$ks" -v gs="$gs" -v kx="$kx" -v cx="$cx" -v gx="$gx" 'BEGIN{
  fx = cx < gx ? cx : gx
  printf "create: kvarc %.2fx as fast as gcab, cabinet %+.2f%% against gcab\n", gc/kc, 100*(ks-gs)/gs
  printf "extract: kvarc %.2fx as fast as the fastest reference (cabextract %.2f s, gcab %.2f s)\n", fx/kx, cx, gx }'
rm -rf "$work"
