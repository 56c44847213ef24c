#!/usr/bin/env bash
# The window's create and add path beside kvarc and zip, and the add dialog's
# row count beside du, in one run:
#   1. the mixed corpus packed by zip -r -6, kvarc a -r and the window
#      ("Create a new archive..." offscreen, add_window create): wall time,
#      archive size, ratios, and the longest the window went without
#      handling its events during its run;
#   2. the 100,000-file corpus counted into a row of the add dialog
#      (add_window scan) beside du -sb, with the same stall figure.
#   bench/add_bench.sh            (RUNS, default 3, interleaved; medians)
#   ONLY=scan bench/add_bench.sh  (the row count alone)
# Targets: window <= 1.05 x kvarc a (and >= 1.4 x faster than zip -6), the
# scan no slower than du -sb, no stall over 100 ms.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${BIN:-$top/build/bin}
kvarc=$(realpath "$bin/kvarc")
win=$(realpath "$bin/add_window")
PB=${PB:-/tmp/perfbase}
runs=${RUNS:-3}
work=${WORK:-${TMPDIR:-/tmp}/kv-add-bench}
rm -rf "$work"
mkdir -p "$work/config/Selvane" "$work/data"
printf '[Regisztracios%%20adatok]\nView=1\n' > "$work/config/Selvane/Kestrova.ini"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" QT_QPA_PLATFORM=offscreen
mixed=$PB/corpus/mixed
small=$PB/corpus/many-small
[ -d "$mixed" ] && [ -d "$small" ] || { echo "corpora missing under $PB/corpus (make-corpus.sh)"; exit 1; }
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
ms() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1 || echo "failed: $*" >&2; e=$(date +%s%N); echo $(( (e - s) / 1000000 )); }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
tar cf - -C "$PB/corpus" mixed many-small >/dev/null 2>&1 || true
tz="" tk="" tw="" stall=""
if [ "${ONLY:-}" != scan ]; then
for _ in $(seq "$runs"); do
  rm -f "$work/zip.zip" "$work/kv.zip" "$work/win.zip"
  tz+="$(cd "$mixed" && ms zip -q -r -6 "$work/zip.zip" .) "
  tk+="$(cd "$mixed" && ms "$kvarc" a -r "$work/kv.zip" .) "
  line=$("$win" create "$mixed" "$work/win.zip")
  tw+="$(echo "$line" | awk '{print $2}') "
  stall+="$(echo "$line" | awk '{print $4}') "
done
z=$(echo "$tz" | median) k=$(echo "$tk" | median) w=$(echo "$tw" | median)
printf '%-22s %9s %13s\n' "mixed corpus" "time ms" "size"
printf '%-22s %9s %13s\n' "zip -r -6" "$z" "$(stat -c %s "$work/zip.zip")"
printf '%-22s %9s %13s\n' "kvarc a -r" "$k" "$(stat -c %s "$work/kv.zip")"
printf '%-22s %9s %13s\n' "window (offscreen)" "$w" "$(stat -c %s "$work/win.zip")"
awk -v w="$w" -v k="$k" -v z="$z" 'BEGIN{printf "window/kvarc %.3f   zip/window %.2f\n", w/k, z/w}'
echo "window longest stall per run (ms): $stall"
unzip -tqq "$work/win.zip" >/dev/null && echo "window archive: unzip -t ok"
fi

ts="" td="" sstall=""
for _ in $(seq "$runs"); do
  line=$("$win" scan "$small")
  ts+="$(echo "$line" | awk '{print $2}') "
  sstall+="$(echo "$line" | awk '{print $10}') "
  td+="$(ms du -sb "$small") "
done
echo "scan of many-small: $line"
s=$(echo "$ts" | median) d=$(echo "$td" | median)
echo "add dialog row count ${s} ms, du -sb ${d} ms (median of $runs); longest stall per run (ms): $sstall"
rm -rf "$work"
