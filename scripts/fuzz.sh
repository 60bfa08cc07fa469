#!/usr/bin/env bash
# fuzz.sh runs the libFuzzer targets named on its command line (stream,
# flags, lines), one after the other, from the builds that `make fuzz-build`
# makes: $FUZZ_BUILD under AddressSanitizer and UndefinedBehaviorSanitizer,
# and $FUZZ_BUILD/ubsan under UndefinedBehaviorSanitizer alone.
#
# Each target runs FUZZ_MIN_INPUTS inputs under UndefinedBehaviorSanitizer
# alone, which costs a fraction of AddressSanitizer's time per input, then
# FUZZ_ASAN_TIME seconds under both, which begins by running every input of
# the corpus that the first run grew. Each works on a scratch copy of the
# target's seed corpus (fuzz/corpus/<target>), which stays unchanged. A
# crash, leak, timeout or out-of-memory fails the run; the input that caused
# it is kept in $FUZZ_BUILD/artifacts/. The stream decoder reads what a peer
# sends before any key is checked, so it runs under tight limits: a single
# allocation above 2 MiB (a PDU is at most 1 MiB), or a process above
# FUZZ_STREAM_RSS_MB, is a failure. AddressSanitizer's quarantine of freed
# memory is kept small so that it does not count against that limit.
set -euo pipefail

: "${FUZZ_BUILD:=build-fuzz}"
: "${FUZZ_MIN_INPUTS:=1000000}"
: "${FUZZ_ASAN_TIME:=10}"
: "${FUZZ_STREAM_RSS_MB:=256}"

if [ $# -eq 0 ]; then
  echo "usage: scripts/fuzz.sh TARGET..." >&2
  exit 2
fi

# inputs prints how many inputs the runs logged in $1 have made.
inputs() {
  awk '/^stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }' "$1"
}

mkdir -p "$FUZZ_BUILD/artifacts"
for t in "$@"; do
  case $t in
    stream) len=70000; limits=(-malloc_limit_mb=2 "-rss_limit_mb=$FUZZ_STREAM_RSS_MB") ;;
    lines) len=140000; limits=(-rss_limit_mb=2048) ;;
    flags) len=4096; limits=(-rss_limit_mb=2048) ;;
    *) echo "fuzz.sh: no fuzz target $t" >&2; exit 2 ;;
  esac
  corpus=$FUZZ_BUILD/corpus/$t
  mkdir -p "$corpus"
  cp fuzz/corpus/"$t"/* "$corpus"/
  log=$FUZZ_BUILD/fuzz_$t.log
  : > "$log"
  echo "fuzz_$t: $FUZZ_MIN_INPUTS inputs under UBSan, then $FUZZ_ASAN_TIME s under ASan+UBSan; log in $log"
  for run in ubsan asan; do
    if [ $run = ubsan ]; then
      bin=$FUZZ_BUILD/ubsan/fuzz_$t budget=-runs=$FUZZ_MIN_INPUTS
    else
      bin=$FUZZ_BUILD/fuzz_$t budget=-max_total_time=$FUZZ_ASAN_TIME
    fi
    echo "== $bin $budget" >> "$log"
    if ! UBSAN_OPTIONS=print_stacktrace=1 ASAN_OPTIONS=quarantine_size_mb=16:malloc_context_size=10 \
        "./$bin" "$budget" "${limits[@]}" -timeout=10 -max_len=$len -print_final_stats=1 \
        "-artifact_prefix=$FUZZ_BUILD/artifacts/$t-" "$corpus" >> "$log" 2>&1; then
      tail -n 100 "$log"
      echo "fuzz_$t FAILED"
      exit 1
    fi
  done
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || true
  echo "fuzz_$t: $(inputs "$log") inputs"
done
