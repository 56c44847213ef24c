#!/usr/bin/env bash
# RAR and ACE extraction side by side, on the shared archives of other
# programs (the largest RAR ones and every ACE one that extracts): kvarc x
# beside bsdtar -xf and unar for RAR, kvarc x alone for ACE (unace x when it
# is installed; Debian's unace 1.2b reads none of the shared ACE archives, so
# it is run only to show that). Prints each tool's median time and the ratio
# to kvarc (above 1 means kvarc is faster), with the machine's load.
#   bench/rar_ace_bench.sh [FIXTURES]
# FIXTURES defaults to ../shared/fixtures beside the checkout. Environment:
# KVARC (the binary; the decoder libraries must lie beside it), RUNS (timed
# runs per tool, default 5), PB (default /tmp/perfbase).
#
# The archives are small (60-100 KB), so the figures are mostly process
# start and library loading; they show that nothing is slow, not throughput.
# Each extraction goes into a fresh empty folder; each command runs once
# untimed first. The trees of bsdtar and unar are compared with kvarc's, the
# ACE ones with the stored archive's, so a fast wrong answer cannot pass.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kvarc=$(readlink -f "${KVARC:-$top/build/bin/kvarc}")
runs=${RUNS:-5}
PB=${PB:-/tmp/perfbase}
fix=${1:-$top/../shared/fixtures}
out=$PB/out/rar_ace
mkdir -p "$out"
[ -x "$kvarc" ] || { echo "kvarc not found at $kvarc (build first or set KVARC)"; exit 1; }
[ -d "$fix/rar" ] && [ -d "$fix/ace" ] || { echo "no shared archives at $fix"; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }

fresh() { rm -rf "$out/run"; mkdir -p "$out/run"; }

# Median wall time in milliseconds of "$@", run in $out/run (fresh each
# time); a failing command is reported, not hidden. The last run's tree is
# left in $out/keep/$tag.
measure() {  # tag command...
  local tag=$1 t=() s e rc
  shift
  fresh; (cd "$out/run" && "$@") >/dev/null 2>&1 </dev/null || true
  for _ in $(seq "$runs"); do
    fresh
    s=$(date +%s%N)
    rc=0; (cd "$out/run" && "$@") >/dev/null 2>"$out/err" </dev/null || rc=$?
    e=$(date +%s%N)
    if [ $rc -ne 0 ]; then echo "  ($1 exited $rc: $(head -c 200 "$out/err" | tr '\n' ' '))" >&2; fi
    t+=($(( (e - s) / 1000 )))
  done
  rm -rf "${out:?}/keep/$tag"; mkdir -p "$out/keep"; mv "$out/run" "$out/keep/$tag"
  printf '%s\n' "${t[@]}" | sort -n | awk '{a[NR]=$1} END{printf "%.1f", a[int((NR+1)/2)]/1000}'
}

row() {  # label ms kvarc-ms
  local ratio
  ratio=$(awk -v a="$2" -v b="$3" 'BEGIN{printf "%.2f", (b > 0 ? a/b : 0)}')
  printf '  %-18s %8s ms   %5sx\n' "$1" "$2" "$ratio"
}

same() {  # tree reference label
  local n
  n=$(diff -rq "$1" "$2" 2>/dev/null | wc -l || true)
  [ "$n" -eq 0 ] || echo "  !! $3: $n differences from kvarc's files" >&2
  return 0
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; RUNS=$runs"
for a in Rar4.rar Rar5.rar Rar5.solid.rar Rar.none.rar Rar5.none.rar; do
  arc=$fix/rar/$a
  [ -f "$arc" ] || continue
  echo "$a ($(stat -c %s "$arc") bytes)"
  tk=$(measure kv "$kvarc" x -y -o . "$arc")
  row "kvarc x" "$tk" "$tk"
  if have bsdtar; then
    row "bsdtar -xf" "$(measure bsdtar bsdtar -xf "$arc")" "$tk"
    same "$out/keep/bsdtar" "$out/keep/kv" bsdtar
  fi
  if have unar; then
    row "unar" "$(measure unar unar -q -f -D -o . "$arc")" "$tk"
    same "$out/keep/unar" "$out/keep/kv" unar
  fi
done

measure ref "$kvarc" x -y -o . "$fix/ace/Ace.store.ace" >/dev/null
for a in Ace.method1.ace Ace.method1-solid.ace Ace.method2.ace Ace.method2-solid.ace Ace.store.ace; do
  arc=$fix/ace/$a
  [ -f "$arc" ] || continue
  echo "$a ($(stat -c %s "$arc") bytes)"
  tk=$(measure kv "$kvarc" x -y -o . "$arc")
  row "kvarc x" "$tk" "$tk"
  same "$out/keep/kv" "$out/keep/ref" "kvarc (against the stored archive)"
  if have unace; then
    row "unace x" "$(measure unace unace x -y "$arc")" "$tk"
    [ -n "$(find "$out/keep/unace" -type f -print -quit)" ] || echo "  (unace extracted nothing)"
  fi
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
