#!/usr/bin/env bash
# Runs the two fuzz targets of a fuzz build (cmake -DMURO_FUZZ=ON).
#   scripts/fuzz.sh BUILD_DIR check SECONDS     every seed and regression input
#                                             once, then a short run of each
#   scripts/fuzz.sh BUILD_DIR campaign SECONDS  the long run of each target
# Both targets run at once, one per core. The working corpus and anything
# found stay in BUILD_DIR/fuzz-work/ (outside git); a found input is kept
# as a regression by copying it to fuzz/<target>/regressions/.
set -uo pipefail
shopt -s nullglob
build=$(realpath "$1") mode=$2 seconds=$3
src=$(realpath "$(dirname "$0")/..")
work=$build/fuzz-work
mkdir -p "$work"

# name|binary|inputs folder (corpus/, regressions/); both share one dictionary
targets=(
    "fat_image_fuzz|$build/fuzz/fat_image_fuzz|$src/fuzz/fat_image"
    "prepare_fuzz|$build/fuzz/prepare_fuzz|$src/fuzz/prepare"
)
dict=$src/fuzz/card.dict
# A run of one input that takes longer than this is a hang; a slow but sound
# run of the preparation on a large volume takes well under a second.
limits=(-timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=1024)

replay() {  # replay NAME BINARY DIR
    local inputs=("$3"/corpus/* "$3"/regressions/*)
    "$2" "${limits[@]}" -runs=1 "${inputs[@]}" >"$work/$1.replay.log" 2>&1
}

fuzz() {  # fuzz NAME BINARY DIR
    local name=$1 corpus=$work/$1/corpus found=$work/$1/found
    mkdir -p "$corpus" "$found"
    local seeds=("$3"/corpu[s] "$3"/regression[s])  # those that exist
    nice "$2" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -dict="$dict" -artifact_prefix="$found/" \
        "$corpus" "${seeds[@]}" >"$work/$name.log" 2>&1
}

summary() {  # summary NAME STATUS
    local log=$work/$1.log
    local execs secs
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
    if [[ $2 -eq 0 ]]; then
        echo "$1: ${execs:-?} executions in ${secs:-?} s, nothing found"
    else
        echo "$1: FOUND a fault after ${execs:-?} executions (exit $2); see $log and $work/$1/found/"
        grep -m3 -E '^(==[0-9]+==ERROR|SUMMARY|ALARM)' "$log" | sed 's/^/    /'
    fi
}

status=0
if [[ $mode == check ]]; then
    for t in "${targets[@]}"; do
        IFS="|" read -r -a fields <<<"$t" && set -- "${fields[@]}"
        if replay "$1" "$2" "$3"; then
            echo "$1: every seed and regression input passes"
        else
            echo "$1: an input of the corpus or the regressions FAILS; see $work/$1.replay.log"
            status=1
        fi
    done
    [[ $status -eq 0 ]] || exit 1
fi

pids=()
for t in "${targets[@]}"; do
    IFS="|" read -r -a fields <<<"$t" && set -- "${fields[@]}"
    fuzz "$1" "$2" "$3" &
    pids+=($!)
done
i=0
for t in "${targets[@]}"; do
    IFS="|" read -r -a fields <<<"$t" && set -- "${fields[@]}"
    wait "${pids[$i]}"
    rc=$?
    summary "$1" $rc
    ((rc == 0)) || status=1
    i=$((i + 1))
done
exit $status
