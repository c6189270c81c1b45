#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a
# bounded time (FUZZ_SECONDS, default 60) from its seed corpus. A crash or a
# broken property stops the run with a non-zero exit and leaves the input
# under build/fuzz/artifacts/.
#   bash scripts/fuzz.sh              # every target, 60 s each
#   FUZZ_SECONDS=10 bash scripts/fuzz.sh proptree_xml_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-60}"
build=build/fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCALDRE_FUZZ=ON -DCALDRE_BUILD_FUZZ=ON -DCALDRE_BUILD_TESTS=OFF -DCALDRE_BUILD_BENCH=OFF >/dev/null

# target name and its seed folder (empty: no seeds); other targets of the
# build can be named on the command line.
declare -A seeds=(
  [proptree_xml_fuzz]=framework/proptree/fuzz/corpus
  [proptree_value_fuzz]=framework/proptree/fuzz/corpus
  [kxruntime_markup_fuzz]=outside/runtime/fuzz/corpus
)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(proptree_xml_fuzz proptree_value_fuzz)
cmake --build "$build" --target "${targets[@]}"

mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
  exe=$(find "$build" -type f -name "$t" -perm -u+x | head -n1)
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  [ -n "${seeds[$t]:-}" ] && cp -n "${seeds[$t]}"/* "$corpus"/ 2>/dev/null || true
  echo "fuzz: $t for ${seconds}s"
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$corpus" 2>&1 | tail -n 12
  status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $t failed (exit $status); inputs in $build/artifacts/" >&2
    exit "$status"
  fi
done
echo "fuzz: all targets ran ${seconds}s without a finding"
