#!/usr/bin/env bash
# The bash completion of tovri_batch, run by real bash: what it offers for
# options, their values and the positional arguments, and that it offers
# exactly the options the tool's help lists.
# Usage: test_completion.sh COMPLETION_FILE TOVRI_BATCH
set -uo pipefail
completion=$(realpath "$1") tool=$(realpath "$2")
# shellcheck source=/dev/null
source "$completion" || exit 1
[[ $(complete -p tovri_batch) == "complete -F _tovri_batch tovri_batch" ]] || {
    echo "FAIL: not registered: $(complete -p tovri_batch 2>&1)"
    exit 1
}

scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" && mkdir scans truth && touch page.png list.txt || exit 1

failed=0
# The completions of the last word given, sorted, on one line.
complete_words() {
    COMP_WORDS=(tovri_batch "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _tovri_batch
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd' '
}
expect() {
    local want=$1 got
    shift
    got=$(complete_words "$@")
    if [[ $got != "$want" ]]; then
        echo "FAIL: tovri_batch $*| offers \"$got\", not \"$want\""
        failed=1
    fi
}

# Options, and the fixed values of those that have them.
expect '--format --formats' --for
expect '--tune --tune-despeckle-area --tune-despeckle-distance --tune-p1 --tune-p2 --tune-q --tune-region-size --tune-sensitivity' --tun
expect '-j' -j
expect 'png tif' --format ''
expect 'png' --format p
expect 'png tif' --format = ''
expect 'png' --format = p
expect '--format=png' --format=p
expect 'auto' --shard ''
expect 'auto' --jobs 2 --shard a
# Numbers, sizes and lists: nothing to offer, also after a short -j.
expect '' --jobs ''
expect '' -j ''
expect '' -qj ''
expect '' --max-memory = ''
# Files for the options that name one, folders for those that name a folder.
expect 'list.txt page.png scans truth' --files-from ''
expect 'list.txt' --log l
expect '--report=list.txt' --report=l
expect 'scans truth' --ground-truth ''
expect 'truth' --input_root t
# OUTPUT_DIR is a folder; an INPUT is a page or a folder, and with --tune
# every positional argument is an INPUT.
expect 'scans truth' ''
expect 'scans truth' -q -j 4 --log x.jsonl --format=png ''
expect 'scans truth' --jobs = 4 -qj 2 ''
expect 'list.txt page.png scans truth' out ''
expect 'page.png' out p
expect 'list.txt page.png scans truth' --tune --ground-truth truth ''
# After --, even a word that starts with - is an argument.
expect '' -- -
expect '' out -- --for

# Every option the help lists, short and long, and no other.
help=$("$tool" --help) || {
    echo "FAIL: $tool --help"
    exit 1
}
listed=$({
    grep -oE -- '--[a-z0-9][a-z0-9_-]*' <<<"$help" | tr _ -
    grep -oE -- '(^|[[:space:]])-[A-Za-z], --' <<<"$help" | grep -oE -- '-[A-Za-z]'
} | LC_ALL=C sort -u | paste -sd' ')
offered=$(COMP_WORDS=(tovri_batch -) COMP_CWORD=1 COMPREPLY=() && _tovri_batch &&
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd' ')
if [[ $offered != "$listed" ]]; then
    echo "FAIL: the options offered are not those of the help"
    diff <(tr ' ' '\n' <<<"$listed") <(tr ' ' '\n' <<<"$offered") | grep '^[<>]'
    failed=1
fi
# Each option the help shows with a value takes the next word, so that the
# word after it is OUTPUT_DIR again; each other one takes none.
valued=$(grep -oE -- '--[a-z0-9-]+ [A-Z][A-Z/]*' <<<"$help" | cut -d' ' -f1 | sort -u)
[[ $(wc -w <<<"$valued") -gt 20 ]] || {
    echo "FAIL: too few options with values read from the help: $valued"
    failed=1
}
for option in $listed; do
    if [[ $option == -o || $option == --output ]]; then
        expect 'list.txt page.png scans truth' "$option" out '' # every operand an INPUT
    elif grep -qxF -- "$option" <<<"$valued" || [[ $option == -j ]]; then
        expect 'scans truth' "$option" value ''
    elif [[ $option != --tune && $option != --fit-auto ]]; then
        expect 'list.txt page.png scans truth' "$option" out ''
    fi
done
[[ $(wc -w <<<"$listed") -gt 30 ]] || {
    echo "FAIL: too few options read from the help: $listed"
    failed=1
}
exit $failed
