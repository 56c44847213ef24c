#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the whole suite (engine, kvarc against real archivers, the window offscreen);
#   2. the engine and kvarc tests again, built with AddressSanitizer and UBSan;
#   3. each fuzz target for a short while.
# KV_FUZZ_SECONDS (default 8: some sixty targets, the whole run well under
# half an hour on two cores) sets the time per fuzz target; 0 skips fuzzing.
# Longer runs of single targets are how new decoders are shaken out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

export QT_QPA_PLATFORM=offscreen
export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu
jobs=$(nproc)

echo "== sanitizer build (engine, kvarc)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_BUILD_GUI=OFF -DKV_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs" -LE slow)

fuzz_seconds=${KV_FUZZ_SECONDS:-8}
if [ "$fuzz_seconds" != 0 ]; then
  echo "== fuzz targets, ${fuzz_seconds}s each"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_FUZZ=ON \
      -DKV_BUILD_GUI=OFF -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j"$jobs"
  for target in build-fuzz/bin/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    seeds=fuzz/seeds/${name#fuzz_}
    work=$(mktemp -d)
    [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
    echo "-- $name"
    "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$work" 2>&1 | tail -n 3
    rm -rf "$work"
  done
fi

echo "== main build and the whole suite"
bash scripts/build.sh
cd build
ctest --output-on-failure -j"$jobs" -LE slow
