#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for SECONDS each, JOBS at a time, starting from its seed
# corpus in fuzz/corpus/<target>. Inputs that add coverage go to build/fuzz/corpus/<target> (the
# seeds in the tree stay as they are); a crash leaves its input in build/fuzz/artifacts/ and
# makes the run fail. Prints each target's last line: executions, coverage, features.
# Usage: fuzz/run.sh SECONDS JOBS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
jobs=${2:-4}
shift 2 || shift $#
bin=build/fuzz/fuzz
out=build/fuzz
mkdir -p "$out/corpus" "$out/artifacts" "$out/logs"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(find fuzz/corpus -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)
fi

run_one() {
  local t=$1 seconds=$2 bin=$3 out=$4
  mkdir -p "$out/corpus/$t"
  # -timeout catches a hang as a fault; -close_fd_mask=1 drops the programs' own diagnostics.
  if "$bin/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -close_fd_mask=1 \
       -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" \
       "$out/corpus/$t" "fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1; then
    printf '%-16s %s\n' "$t" "$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$out/logs/$t.log" | tail -1)"
  else
    printf '%-16s FAILED, see %s\n' "$t" "$out/logs/$t.log"
    grep -E 'ERROR|SUMMARY|artifact' "$out/logs/$t.log" | head -5
    return 1
  fi
}
export -f run_one

printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$bin" "$out"
