#!/bin/sh
# Runs one fuzzer for $KREL_FUZZ_SECONDS seconds (3 when unset) from the
# seed corpus in the repository. What it finds goes under WORK (new inputs
# in WORK/corpus, so later runs start from them; a crashing input as
# WORK/crash-*), never into the repository. Exit status: the fuzzer's.
# usage: run_fuzzer.sh FUZZER SEEDS WORK [FUZZER OPTIONS...]
set -eu
fuzzer=$1 seeds=$2 work=$3
shift 3
mkdir -p "$work/corpus"
exec "$fuzzer" -max_total_time="${KREL_FUZZ_SECONDS:-3}" -print_final_stats=1 \
  -timeout=10 -artifact_prefix="$work/" "$@" "$work/corpus" "$seeds"
