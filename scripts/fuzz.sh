#!/usr/bin/env bash
# Runs every libFuzzer target in BUILD for SECONDS each, JOBS targets at a time. The fuzz build has
# AddressSanitizer and UndefinedBehaviorSanitizer in every target, and lwIP's assertions abort there.
# Each target starts from its seed corpus (tests/fuzz/corpus/NAME) and what earlier runs added to it
# (BUILD/corpus/NAME). One line per target gives its runs, coverage (edges reached, features),
# corpus and findings; findings stay in BUILD/findings/NAME, the whole output in BUILD/fuzz-logs.
# Names after JOBS (fuzz_ prefix optional) run only those targets. Fails when any target found something.
set -euo pipefail
build=$1 seconds=$2 jobs=${3:-4}
shift $(($# < 3 ? $# : 3))
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/fuzz-logs"

run() {
  local bin=$1 name corpus findings log rc=0
  name=$(basename "$bin"); name=${name#fuzz_}
  corpus=$build/corpus/$name findings=$build/findings/$name log=$build/fuzz-logs/$name.log
  rm -rf "$findings"  # a finding of an earlier run is in its log
  mkdir -p "$corpus" "$findings"
  cp -r "$src/tests/fuzz/corpus/$name/." "$corpus/" 2>/dev/null || true
  "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1 || rc=$?
  local runs last cov ft found
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: ' | tail -n 1 || true)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  found=$(find "$findings" -type f | wc -l)
  printf '%-24s %6ss  runs %10s  cov %6s  ft %6s  corpus %6s  findings %s%s\n' "$name" "$seconds" \
    "${runs:-?}" "${cov:-?}" "${ft:-?}" "$(find "$corpus" -type f | wc -l)" "$found" \
    "$([ "$rc" -ne 0 ] && echo "  (exit $rc, see $log)")"
  [ "$rc" -eq 0 ] && [ "$found" -eq 0 ]
}

bins=$(find "$build" -type f -executable -name 'fuzz_*' | sort)
if [ $# -gt 0 ]; then
  picked=
  for name in "$@"; do
    bin=$(grep -E "/fuzz_${name#fuzz_}\$" <<<"$bins" || true)
    [ -n "$bin" ] || { echo "no fuzz target $name in $build" >&2; exit 2; }
    picked+="$bin"$'\n'
  done
  bins=$picked
fi

failed=0
for bin in $bins; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || failed=1; done
  run "$bin" &
done
for (( ; ; )); do
  rc=0
  wait -n || rc=$?
  [ "$rc" -eq 127 ] && break  # no task left
  [ "$rc" -ne 0 ] && failed=1
done
exit $failed
