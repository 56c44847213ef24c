#!/usr/bin/env bash
# Creates ZIP archives of the benchmark corpora with kvarc, zip -6 and 7-Zip
# (-mx=5) side by side; prints each one's wall time, archive size, the time
# and size ratios to zip -6 and kvarc's peak memory.
#   bench/create_bench.sh [CORPUS...]     (names under $PB/corpus, default all)
# RUNS (default 1) runs per tool, the median time is shown; the archives are
# written to $WORK (default ${TMPDIR:-/tmp}/kv-create-bench) and removed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kvarc=${KVARC:-$top/build/bin/kvarc}
PB=${PB:-/tmp/perfbase}
runs=${RUNS:-1}
work=${WORK:-${TMPDIR:-/tmp}/kv-create-bench}
mkdir -p "$work"
[ -x "$kvarc" ] || { echo "kvarc not found at $kvarc (set KVARC)"; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing (package 'time')"; exit 1; }
corpora=("$@")
[ ${#corpora[@]} -gt 0 ] || corpora=(mixed many-small one-big)

# run NAME OUT CMD...: runs CMD in the corpus parent $runs times; sets
# secs (median), size and peak (KiB, of the last run).
run() {
  local out=$1; shift
  local times=() s e
  for _ in $(seq "$runs"); do
    rm -f "$out"
    s=$(date +%s%N)
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; }
    e=$(date +%s%N)
    times+=($(( (e - s) / 1000000 )))
  done
  secs=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END{printf "%.2f", a[int((NR+1)/2)]/1000}')
  size=$(stat -c %s "$out" 2>/dev/null || echo 0)
  peak=$(awk -F': ' '/Maximum resident set size/{print $2}' "$work/time.txt")
}

printf '%-11s %-22s %9s %13s %8s %8s %10s\n' corpus tool "time s" "size" "t/zip" "s/zip" "peak MiB"
for c in "${corpora[@]}"; do
  dir=$PB/corpus/$c
  [ -d "$dir" ] || { echo "$c: no corpus at $dir"; continue; }
  cd "$PB/corpus"
  # Warm the page cache so the first tool does not pay for the disk.
  tar cf - "$c" >/dev/null 2>&1 || true
  run "$work/zip.zip" zip -q -r -6 "$work/zip.zip" "$c"
  zt=$secs zs=$size zp=$peak
  run "$work/kv.zip" "$kvarc" a -r "$work/kv.zip" "$c"
  kt=$secs ks=$size kp=$peak
  run "$work/7z.zip" 7z a -tzip -mx=5 "$work/7z.zip" "$c"
  st=$secs ss=$size sp=$peak
  for row in "kvarc a -r|$kt|$ks|$kp" "zip -r -6|$zt|$zs|$zp" "7z a -tzip -mx=5|$st|$ss|$sp"; do
    IFS='|' read -r name t s p <<<"$row"
    awk -v c="$c" -v n="$name" -v t="$t" -v s="$s" -v p="$p" -v zt="$zt" -v zs="$zs" 'BEGIN{
      printf "%-11s %-22s %9.2f %13d %8.2f %8.4f %10.1f\n", c, n, t, s, (zt>0? t/zt : 0), (zs>0? s/zs : 0), p/1024 }'
  done
  awk -v kt="$kt" -v zt="$zt" -v ks="$ks" -v zs="$zs" -v c="$c" 'BEGIN{
    printf "%-11s kvarc is %.2fx as fast as zip -6, size %+.2f%%\n", c, zt/kt, 100*(ks-zs)/zs }'
  rm -f "$work/zip.zip" "$work/kv.zip" "$work/7z.zip"
done
