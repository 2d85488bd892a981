#!/usr/bin/env bash
# Runs every fuzz target of a KORVA_FUZZ build on its seed corpus for a few
# seconds. New inputs go to a scratch directory, never into the repository.
#   fuzz/smoke.sh BUILD_DIR [SECONDS]
# FUZZ_ONLY=name runs one target. Fails on the first finding, leaving the
# crashing input in the scratch directory (its path is printed).
set -euo pipefail
build=${1:?usage: smoke.sh BUILD_DIR [SECONDS]}
seconds=${2:-10}
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)

# target  corpus (relative to the source tree)
targets=(
  "fuzz/fuzz_fcgi_params          fuzz/corpus/fuzz_fcgi_params"
  "fuzz/fuzz_profile              fuzz/corpus/fuzz_profile"
  "fuzz/fuzz_mime_types           fuzz/corpus/fuzz_mime_types"
  "fuzz/fuzz_korvad_request       fuzz/corpus/fuzz_korvad_request"
  "fuzz/fuzz_korvad_h2            fuzz/corpus/fuzz_korvad_h2"
  "plugins/fastcgi/fcgi_fuzz_records   plugins/fastcgi/fuzz_corpus"
  "plugins/rewrite/rewrite_fuzz_rules    plugins/rewrite/fuzz_rules_corpus"
  "plugins/rewrite/rewrite_fuzz_evaluate plugins/rewrite/fuzz_evaluate_corpus"
)

scratch=$(mktemp -d /tmp/korva-fuzz-smoke.XXXXXX)
status=0
for line in "${targets[@]}"; do
  read -r bin corpus <<<"$line"
  name=$(basename "$bin")
  [ -n "${FUZZ_ONLY:-}" ] && [ "$FUZZ_ONLY" != "$name" ] && continue
  if [ ! -x "$build/$bin" ]; then
    echo "fuzz smoke: $build/$bin is missing" >&2
    status=1
    continue
  fi
  mkdir -p "$scratch/$name/new"
  echo "== $name ($seconds s)"
  # Inputs are kept small so that a few seconds reach past the seeds.
  if ! (cd "$scratch/$name" && "$build/$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -max_len=8192 -print_final_stats=1 new "$src/$corpus" >log 2>&1); then
    echo "fuzz smoke: $name found a problem; input and log in $scratch/$name" >&2
    tail -n 40 "$scratch/$name/log" >&2
    status=1
    continue
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE' "$scratch/$name/log" || tail -n 3 "$scratch/$name/log"
done
[ $status -eq 0 ] && rm -rf "$scratch"
exit $status
