#!/usr/bin/env bash
# Lists an archive of 100,000 entries with kvarc and the reference tools side
# by side and prints each one's time and its ratio to kvarc.
#   bench/list_bench.sh [ARCHIVE]
# Without ARCHIVE, one is made with zip from $PB/corpus/many-small (see
# ../shared/bench/make-corpus.sh), or from generated files when that is absent.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kvarc=${KVARC:-$top/build/bin/kvarc}
runs=${RUNS:-7}
work=${TMPDIR:-/tmp}/kv-list-bench
mkdir -p "$work"
archive=${1:-$work/many.zip}
if [ ! -f "$archive" ]; then
  src=${PB:-/tmp/perfbase}/corpus/many-small
  if [ ! -d "$src" ]; then
    src=$work/many-src
    if [ ! -d "$src" ]; then
      echo "making 100,000 small files in $src"
      python3 - "$src" <<'PY'
import os, sys
base = sys.argv[1]
for d in range(100):
    for s in range(10):
        p = os.path.join(base, "d%02d" % d, "s%d" % s)
        os.makedirs(p)
        for i in range(100):
            with open(os.path.join(p, "f%03d.txt" % i), "w") as f:
                f.write("x" * (100 + (d * 7 + s * 13 + i) % 1900))
PY
    fi
  fi
  echo "zipping $src"
  (cd "$src" && zip -q -r -1 "$archive" .)
fi

# median wall time of a command in milliseconds
measure() {
  local t=() s e
  for _ in $(seq "$runs"); do
    s=$(date +%s%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s%N)
    t+=($(( (e - s) / 1000 )))
  done
  printf '%s\n' "${t[@]}" | sort -n | awk '{a[NR]=$1} END{printf "%.1f", a[int((NR+1)/2)]/1000}'
}

entries=$("$kvarc" l -s "$archive" | tail -n 1 | cut -f5)
echo "archive: $archive ($entries entries), median of $runs runs"
ours=$(measure "$kvarc" l -s "$archive")
printf '%-22s %9s ms\n' "kvarc l -s" "$ours"
for tool in "unzip -Z1" "7z l" "bsdtar -tf"; do
  set -- $tool
  command -v "$1" >/dev/null || { echo "$1: not installed"; continue; }
  ms=$(measure "$@" "$archive")
  ratio=$(awk -v a="$ms" -v b="$ours" 'BEGIN{printf "%.2f", a/b}')
  printf '%-22s %9s ms   %sx kvarc\n' "$tool" "$ms" "$ratio"
done
