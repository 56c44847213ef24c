#!/usr/bin/env bash
# Creates ZIP archives of the benchmark corpora with kvarc, zip -6 and 7-Zip
# (-mx=5) side by side; prints each one's wall time, CPU time (user+system,
# all threads), archive size, the time and size ratios to zip -6 and peak
# memory, and the load average before each corpus (other work on the machine
# shows there).
#   bench/create_bench.sh [CORPUS...]     (names under $PB/corpus, default all)
# RUNS (default 1) runs per tool, interleaved; the median time is shown; the
# archives are written to $WORK (default ${TMPDIR:-/tmp}/kv-create-bench) and
# removed. KVARC_OLD=path adds a second kvarc (say, a build before a change);
# NO7Z=1 leaves 7-Zip out.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kvarc=$(realpath "${KVARC:-$top/build/bin/kvarc}")
old=${KVARC_OLD:+$(realpath "$KVARC_OLD")}
PB=${PB:-/tmp/perfbase}
runs=${RUNS:-1}
work=${WORK:-${TMPDIR:-/tmp}/kv-create-bench}
mkdir -p "$work"
[ -x "$kvarc" ] || { echo "kvarc not found at $kvarc (set KVARC)"; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing (package 'time')"; exit 1; }
corpora=("$@")
[ ${#corpora[@]} -gt 0 ] || corpora=(mixed many-small one-big)

# Each tool's archive, command and samples: tool i has out[i], cmd[i] (a
# string, run in the corpus parent) and its times in t_i.
declare -a names outs cmds
add() { names+=("$1"); outs+=("$2"); cmds+=("$3"); }

# one I: runs tool I once; appends wall ms and CPU ms, keeps size and peak.
one() {
  local i=$1 s e
  rm -f "${outs[$i]}"
  s=$(date +%s%N)
  eval "/usr/bin/time -f '%e %U %S %M' -o '$work/time.txt' ${cmds[$i]}" >/dev/null 2>&1 || echo "failed: ${cmds[$i]}" >&2
  e=$(date +%s%N)
  wall[$i]+="$(( (e - s) / 1000000 )) "
  cpu[$i]+="$(awk '{printf "%d", ($2+$3)*1000}' "$work/time.txt") "
  size[$i]=$(stat -c %s "${outs[$i]}" 2>/dev/null || echo 0)
  peak[$i]=$(awk '{print $4}' "$work/time.txt")
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END{printf "%.2f", a[int((NR+1)/2)]/1000}'; }
printf '%-11s %-24s %8s %8s %13s %7s %8s %9s\n' corpus tool "time s" "cpu s" "size" "t/zip" "s/zip" "peak MiB"
for c in "${corpora[@]}"; do
  dir=$PB/corpus/$c
  [ -d "$dir" ] || { echo "$c: no corpus at $dir"; continue; }
  cd "$PB/corpus"
  # Warm the page cache so the first tool does not pay for the disk.
  tar cf - "$c" >/dev/null 2>&1 || true
  names=() outs=() cmds=() wall=() cpu=() size=() peak=()
  add "zip -r -6" "$work/zip.zip" "zip -q -r -6 '$work/zip.zip' '$c'"
  add "kvarc a -r" "$work/kv.zip" "'$kvarc' a -r '$work/kv.zip' '$c'"
  [ -n "$old" ] && add "kvarc a -r (KVARC_OLD)" "$work/kvold.zip" "'$old' a -r '$work/kvold.zip' '$c'"
  [ -n "${NO7Z:-}" ] || add "7z a -tzip -mx=5" "$work/7z.zip" "7z a -tzip -mx=5 '$work/7z.zip' '$c'"
  echo "$c: load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  for _ in $(seq "$runs"); do
    for i in "${!names[@]}"; do one "$i"; done
  done
  zt=$(echo "${wall[0]}" | median) zs=${size[0]}
  for i in "${!names[@]}"; do
    t=$(echo "${wall[$i]}" | median) u=$(echo "${cpu[$i]}" | median)
    awk -v c="$c" -v n="${names[$i]}" -v t="$t" -v u="$u" -v s="${size[$i]}" -v p="${peak[$i]}" -v zt="$zt" -v zs="$zs" 'BEGIN{
      printf "%-11s %-24s %8.2f %8.2f %13d %7.2f %8.4f %9.1f\n", c, n, t, u, s, (zt>0? t/zt : 0), (zs>0? s/zs : 0), p/1024 }'
    [ "${names[$i]}" = "kvarc a -r" ] && kt=$t ks=${size[$i]}
  done
  awk -v kt="$kt" -v zt="$zt" -v ks="$ks" -v zs="$zs" -v c="$c" 'BEGIN{
    printf "%-11s kvarc is %.2fx as fast as zip -6, size %+.2f%%\n", c, zt/kt, 100*(ks-zs)/zs }'
  echo "$c: load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  rm -f "${outs[@]}"
done
