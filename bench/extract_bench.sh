#!/usr/bin/env bash
# Extracts and tests the same ZIP archives with kvarc and the reference tools
# side by side, printing each one's median time and its ratio to kvarc (above
# 1 means kvarc is faster), and kvarc's peak resident memory on the 1 GiB
# entry.
#   bench/extract_bench.sh [CORPUS...]      (mixed many-small one-big)
# Environment: PB (corpora root, default /tmp/perfbase; the corpora come from
# ../shared/bench/make-corpus.sh), KVARC (the binary), RUNS (timed runs per
# tool, default 3), CHECK=1 (compare kvarc's output with the corpus once),
# KVARC_OLD (an earlier kvarc timed beside, e.g. a build before a change).
# After each corpus it names the fastest peer for extraction and for testing
# and kvarc's lead over it, and prints the load average beside the figures.
#
# Archives are made once with `zip -r -6` and kept under $PB/archives. Every
# run extracts into a fresh empty folder under $PB/out (same file system as
# the corpus); each command runs once untimed first so the page cache is warm
# and the measurement is of the tool, not the disk.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kvarc=${KVARC:-$top/build/bin/kvarc}
runs=${RUNS:-3}
PB=${PB:-/tmp/perfbase}
corpora=("$@")
[ ${#corpora[@]} -gt 0 ] || corpora=(mixed many-small one-big)
arcdir=$PB/archives
out=$PB/out
mkdir -p "$arcdir" "$out"

[ -x "$kvarc" ] || { echo "kvarc not found at $kvarc (build first or set KVARC)"; exit 1; }

# Removing the previous output is not part of a tool's time, nor is writing
# back what the previous run left dirty (sync), which would otherwise slow
# whichever tool runs next.
fresh() { rm -rf "$out/run"; mkdir -p "$out/run"; sync; }

# Median wall time in milliseconds of "$@" run in a fresh empty target
# ($out/run); the command's failure is reported, not hidden.
measure() {
  local t=() s e rc
  fresh; "$@" >/dev/null 2>&1 || true
  for _ in $(seq "$runs"); do
    fresh
    s=$(date +%s%N)
    rc=0; "$@" >/dev/null 2>"$out/err" || rc=$?
    e=$(date +%s%N)
    if [ $rc -ne 0 ]; then echo "  ($1 exited $rc: $(head -c 200 "$out/err" | tr '\n' ' '))" >&2; fi
    t+=($(( (e - s) / 1000 )))
  done
  printf '%s\n' "${t[@]}" | sort -n | awk '{a[NR]=$1} END{printf "%.1f", a[int((NR+1)/2)]/1000}'
}

# Peers timed for the current corpus and section: "label ms" lines.
peers=()
peer() {  # label ms reference-ms
  peers+=("$1 $2")
  row "$@"
}
fastest() {  # section reference-ms
  local best
  best=$(printf '%s\n' "${peers[@]}" | awk 'NF {ms=$NF; $NF=""; if (b == "" || ms + 0 < b + 0) {b = ms; n = $0}} END {print n "|" b}')
  [ -n "${best%|*}" ] || return 0
  awk -v s="$1" -v n="${best%|*}" -v b="${best#*|}" -v o="$2" \
    'BEGIN{sub(/ +$/, "", n); printf "  %s: fastest peer %s, %.1f ms: kvarc %.2fx as fast\n", s, n, b, (o > 0 ? b/o : 0)}'
  peers=()
}

row() {  # label ms reference-ms
  local ratio
  ratio=$(awk -v a="$2" -v b="$3" 'BEGIN{printf "%.2f", (b > 0 ? a/b : 0)}')
  printf '  %-26s %10s ms   %5sx\n' "$1" "$2" "$ratio"
}

have() { command -v "$1" >/dev/null 2>&1; }

for c in "${corpora[@]}"; do
  src=$PB/corpus/$c
  [ -d "$src" ] || { echo "$c: no corpus at $src (run ../shared/bench/make-corpus.sh)"; continue; }
  arc=$arcdir/$c.zip
  if [ ! -f "$arc" ]; then
    echo "zipping $src -> $arc"
    (cd "$src" && zip -q -r -6 "$arc.part" . && mv "$arc.part" "$arc")
  fi
  files=$(find "$src" -type f | wc -l)
  bytes=$(du -sb "$src" | cut -f1)
  echo
  echo "== $c: $files files, $((bytes / 1048576)) MiB; archive $(( $(stat -c %s "$arc") / 1048576 )) MiB; median of $runs runs; load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "  extract                            time        tool/kvarc"
  ours=$(measure "$kvarc" x -y -o "$out/run" "$arc")
  row "kvarc x" "$ours" "$ours"
  [ -n "${KVARC_OLD:-}" ] && row "kvarc x (KVARC_OLD)" "$(measure "$KVARC_OLD" x -y -o "$out/run" "$arc")" "$ours"
  have unzip && peer "unzip -q -o -d" "$(measure unzip -q -o "$arc" -d "$out/run")" "$ours"
  have 7z && peer "7z x" "$(measure 7z x -y -o"$out/run" "$arc")" "$ours"
  have bsdtar && peer "bsdtar -xf" "$(measure bsdtar -xf "$arc" -C "$out/run")" "$ours"
  row "cp -r (reference)" "$(measure cp -r "$src/." "$out/run")" "$ours"
  fastest extract "$ours"

  if [ "${CHECK:-0}" = 1 ]; then
    fresh; "$kvarc" x -y -o "$out/run" "$arc" >/dev/null 2>&1 || true
    if diff -r -q "$src" "$out/run" >/dev/null; then echo "  check: kvarc output equals the corpus"
    else echo "  check: kvarc output DIFFERS from the corpus"; fi
  fi

  echo "  test"
  ours=$(measure "$kvarc" t "$arc")
  row "kvarc t" "$ours" "$ours"
  [ -n "${KVARC_OLD:-}" ] && row "kvarc t (KVARC_OLD)" "$(measure "$KVARC_OLD" t "$arc")" "$ours"
  have unzip && peer "unzip -tq" "$(measure unzip -tq "$arc")" "$ours"
  have 7z && peer "7z t" "$(measure 7z t "$arc")" "$ours"
  fastest test "$ours"

  if [ -x /usr/bin/time ]; then
    fresh
    /usr/bin/time -v "$kvarc" x -y -o "$out/run" "$arc" >/dev/null 2>"$out/time"
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out/time")
    fresh
    /usr/bin/time -v "$kvarc" t "$arc" >/dev/null 2>"$out/time"
    trss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out/time")
    echo "  kvarc peak RSS: x $((rss / 1024)) MiB, t $((trss / 1024)) MiB"
  else
    echo "  /usr/bin/time missing (Debian package \"time\"): no peak RSS"
  fi
done
rm -rf "$out/run"
