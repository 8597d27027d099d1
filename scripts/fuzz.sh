#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS]   (default 60 per target)
# Findings are written to build-fuzz/findings/; the working corpus grows in
# build-fuzz/corpus/, seeded from fuzz/corpus/. SETUP= skips the set-up;
# WERROR=ON turns warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${FUZZ_BUILD:-build-fuzz}

setup=${SETUP-scripts/setup.sh}
[ -z "$setup" ] || bash "$setup"
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DSONAREL_FUZZ=ON -DSONAREL_SANITIZE=ON \
  -DSONAREL_GUI=OFF -DSONAREL_TESTS=OFF -DSONAREL_BENCH=OFF -DSONAREL_WERROR="${WERROR:-OFF}" >/dev/null
cmake --build "$build" >/dev/null

mkdir -p "$build/findings"
for dir in fuzz/corpus/*/; do
  name=$(basename "$dir")
  target="$build/bin/${name}_fuzz"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  cp -n "$dir"* "$corpus"/ 2>/dev/null || true
  echo "fuzzing $name for ${seconds}s"
  max_len=200000
  [ "$name" = ini ] && max_len=8192
  "$target" -max_total_time="$seconds" -max_len=$max_len -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$name-" "$corpus" 2>&1 | tail -n 12
done
