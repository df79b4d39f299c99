#!/usr/bin/env bash
# Builds the fuzz targets and runs each: "smoke" for a few seconds (CI), "long" for minutes.
set -euo pipefail
cd "$(dirname "$0")/../.."
mode=${1:-smoke}
if ! ls tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then echo "fuzz: no targets"; exit 0; fi
[ -f build/fuzz/build.ninja ] || cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2
case "$mode" in
  smoke) secs=${FUZZ_SECONDS:-15} ;;
  long) secs=${FUZZ_SECONDS:-600} ;;
  *) echo "usage: run.sh smoke|long" >&2; exit 2 ;;
esac
# Seeds made from the HTTP/1 framing corpus where it lives beside the repository (never copied
# into it): the request-head and chunked-body targets start from every case.
corpus=${SCREENPROXY_CORPORA:-../shared/corpora}/http1/cases.jsonl
corpus_seeds=tests/fuzz/corpus-work/from-corpus
if [ -f "$corpus" ]; then
  python3 tests/fuzz/corpus_seeds.py "$corpus" "$corpus_seeds"
fi
for bin in build/fuzz/fuzz_*; do
  name=${bin##*/fuzz_}
  seeds=tests/fuzz/seeds/$name
  work=tests/fuzz/corpus-work/$name
  mkdir -p "$work"
  echo "fuzz: $name for ${secs}s"
  args=("$work")
  [ -d "$seeds" ] && args+=("$seeds")
  [ -d "$corpus_seeds/$name" ] && args+=("$corpus_seeds/$name")
  log="$work.log"
  if ! "$bin" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="$work/../$name-" \
      "${args[@]}" >"$log" 2>&1; then
    echo "fuzz: $name FAILED; the end of its output ($log):"
    tail -n 60 "$log"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" || tail -n 5 "$log"
done
