#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a
# bounded time (FUZZ_SECONDS, default 45) from its committed seeds, the
# targets side by side (FUZZ_JOBS at a time, default: all of them, at most one
# per processor). A crash,
# a leak, a time-out or a broken property of any target ends the script with
# a non-zero exit; the input that caused it is kept under build/fuzz/artifacts/.
# Nothing is written into the source tree: the working corpora (seeds plus
# what the run found) and the logs live under build/fuzz/ as well.
#   bash scripts/fuzz.sh                                  # every target, 45 s each
#   FUZZ_SECONDS=10 bash scripts/fuzz.sh proptree_xml_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds="${FUZZ_SECONDS:-45}"
build="$root/build/fuzz"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCALDRE_FUZZ=ON -DCALDRE_BUILD_FUZZ=ON -DCALDRE_BUILD_TESTS=OFF -DCALDRE_BUILD_BENCH=OFF >/dev/null

# Seed folder of each target. A target the build defines without an entry
# here still runs, from an empty corpus, and is named so it gets seeds.
declare -A seeds=(
  [proptree_xml_fuzz]=framework/proptree/fuzz/corpus
  [composer_scene_fuzz]=composer/mix/fuzz/corpus
  [proptree_value_fuzz]=framework/proptree/fuzz/corpus
  [com_manifest_fuzz]=platform/com/fuzz/corpus
  [host_request_fuzz]=host/fuzz/corpus
  [kxruntime_markup_fuzz]=outside/runtime/fuzz/corpus
  [browser_bridge_fuzz]=platform/browser/fuzz/corpus
  [overlay_bridge_fuzz]=overlay/fuzz/corpus
  [capture_title_fuzz]=platform/capture/fuzz/corpus
  [dc_cdp_fuzz]=devices/deltacast/fuzz/corpus
  [dc_ancxml_fuzz]=devices/deltacast/fuzz/corpus
  [dc_ipconfig_fuzz]=devices/deltacast/fuzz/corpus
  [bf_vanc_fuzz]=devices/bluefish/fuzz/corpus
  [bf_ancxml_fuzz]=devices/bluefish/fuzz/corpus
  [fileffm_open_fuzz]=outside/fileffm/fuzz/corpus
  [writer_config_fuzz]=outside/writer/fuzz/corpus
  [cg_project_fuzz]=outside/chargen/fuzz/corpus
  [yuan_fileopen_fuzz]=outside/fileffm/fuzz/corpus
  [dshow_graphfile_fuzz]=platform/dshow/fuzz/corpus
  [sinkin_types_fuzz]=framework/transport/input/fuzz/corpus
  [sinkin_props_fuzz]=framework/transport/input/fuzz/props_corpus
  [directshow_signature_fuzz]=composer/directshow/fuzz/corpus
  [tga_fuzz]=framework/video/fuzz/corpus
  [bmp_fuzz]=framework/video/fuzz/corpus
  [image_decode_fuzz]=platform/gdi/fuzz/corpus
  [itemxml_fuzz]=composer/sources/fuzz/corpus
  [playlist_doc_fuzz]=composer/factory/fuzz/corpus
  [d3dcompile_fuzz]=platform/d3d11/fuzz/corpus
  [transition_fuzz]=platform/dxtrans/fuzz/corpus
  [composer_text_fuzz]=composer/text/fuzz/corpus
  [transitiontext_fuzz]=composer/transitions/fuzz/corpus
  [composer_cslist_fuzz]=composer/output/fuzz/corpus
  [composer_3ds_fuzz]=framework/render/fuzz/corpus
)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Every target named *_fuzz (CMake's own helper targets aside).
  mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): phony$/\1/p' |
    grep -v '^cmake_' | sort -u)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: the build defines no fuzz targets" >&2
  exit 1
fi
echo "fuzz: building ${targets[*]}"
cmake --build "$build" --target "${targets[@]}"

mkdir -p "$build/artifacts" "$build/logs"
cpus=$(nproc)
jobs="${FUZZ_JOBS:-$((${#targets[@]} < cpus ? ${#targets[@]} : cpus))}"
declare -A pids=()
run_one() { # target: fuzzes it; its log holds the outcome
  local t=$1 exe corpus
  exe=$(find "$build" -type f -name "$t" -perm -u+x | head -n1)
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  if [ -n "${seeds[$t]:-}" ]; then
    cp -n "$root/${seeds[$t]}"/* "$corpus"/ 2>/dev/null || true
  else
    echo "fuzz: $t has no seed folder in scripts/fuzz.sh" >&2
  fi
  # From build/fuzz, so that nothing libFuzzer writes lands in the tree; the
  # outer time limit catches a target that does not stop by itself.
  (cd "$build" && timeout --kill-after=10 $((seconds + 120)) "$exe" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "$corpus") \
    >"$build/logs/$t.log" 2>&1
}

status=0
failed=()
finish() { # target, pid
  local rc=0
  wait "$2" || rc=$?
  if [ "$rc" -ne 0 ]; then
    failed+=("$1")
    status=1
    echo "fuzz: $1 FAILED (exit $rc); log $build/logs/$1.log, inputs in $build/artifacts/"
    grep -E "^(==[0-9]+==ERROR|SUMMARY|.*runtime error|ALARM|Test unit written)" "$build/logs/$1.log" | head -n 12 || true
  else
    echo "fuzz: $1: $(grep -E '^Done' "$build/logs/$1.log" | tail -n 1)"
  fi
}

echo "fuzz: running ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
order=()
for t in "${targets[@]}"; do
  while [ ${#pids[@]} -ge "$jobs" ]; do
    first=${order[0]}
    finish "$first" "${pids[$first]}"
    unset "pids[$first]"
    order=("${order[@]:1}")
  done
  run_one "$t" &
  pids[$t]=$!
  order+=("$t")
done
for t in "${order[@]}"; do finish "$t" "${pids[$t]}"; done

if [ "$status" -ne 0 ]; then
  echo "${#failed[@]} of ${#targets[@]} fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
echo "all ${#targets[@]} fuzz targets ran ${seconds}s without a finding"
