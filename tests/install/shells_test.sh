#!/usr/bin/env bash
# The zsh and fish completions against the built program, with the real
# shells: fish answers `complete -C` for a command line; zsh runs _vellum with
# compadd and _arguments replaced by ones that print what they were given.
# Commands are compared with the program's usage (and help), each command's
# flags with `vellum CMD -h`, file-valued flags with their kind.
#
# usage: shells_test.sh VELLUM ZSH_COMPLETION FISH_COMPLETION
set -euo pipefail

vellum=$1
zsh_script=$(realpath "$2")
fish_script=$(realpath "$3")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data LC_ALL=C.UTF-8
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"

failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}
expect() {  # expect WANT GOT WHAT
    [[ $1 == "$2" ]] || fail "$3: want [$1], got [$2]"
}

command -v zsh >/dev/null || { echo "shells: zsh is not installed" >&2; exit 1; }
command -v fish >/dev/null || { echo "shells: fish is not installed" >&2; exit 1; }
zsh -n "$zsh_script" || fail "zsh: $zsh_script does not parse"
fish -n "$fish_script" || fail "fish: $fish_script does not parse"

fish_complete() { fish --no-config -c "source '$fish_script'; complete -C '$1'" | cut -f1; }
zsh_complete() {  # zsh_complete WORD... : what _vellum hands on, one a line
    zsh -f -c '
compadd() { [[ $1 == -- ]] && shift; print -rl -- "$@" }
_arguments() { [[ $1 == -s ]] && shift; print -rl -- "$@" }
words=("$@"); CURRENT=${#words}
source "$0"' "$zsh_script" "$@"
}
sorted() { tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' '; }

usage=$("$vellum" 2>&1 || true)
mapfile -t commands < <(sed -n 's/^  \([a-z][a-z-]*\)\( .*\)\{0,1\}$/\1/p' <<<"$usage")
[[ ${#commands[@]} -gt 0 ]] || fail "no commands found in the usage"
expect "$(printf '%s ' "${commands[@]}" help | sorted)" "$(fish_complete 'vellum ' | sorted)" "fish: commands"
expect "$(printf '%s ' "${commands[@]}" help | sorted)" "$(zsh_complete vellum '' | sorted)" "zsh: commands"
expect "$(printf '%s ' "${commands[@]}" | sorted)" "$(fish_complete 'vellum help ' | sorted)" "fish: after help"
expect "$(printf '%s ' "${commands[@]}" | sorted)" "$(zsh_complete vellum help '' | sorted)" "zsh: after help"

file_flags=" pinned key-file attestation attestation-challenge identity-key rotate-from "
for c in "${commands[@]}"; do
    [[ $c == version ]] && continue
    help=$("$vellum" "$c" -h 2>&1 || true)
    want="" zsh_want=""
    while read -r name kind; do
        [[ -n $name ]] || continue
        want+=" --$name"
        if [[ -z $kind ]]; then
            zsh_want+=" --$name[$name]"
        elif [[ $file_flags == *" $name "* ]]; then
            zsh_want+=" --$name=[$name]:file:_files"
        else
            zsh_want+=" --$name=[$name]:value:"
        fi
    done < <(sed -n 's/^  -\([a-z][a-z0-9-]*\)\( \([a-z]*\)\)\{0,1\}$/\1 \3/p' <<<"$help")
    expect "$(sorted <<<"$want")" "$(fish_complete "vellum $c --" | sorted)" "fish: flags of $c"
    got=$(zsh_complete vellum "$c" -- | grep '^--' | sed 's/ *$//' | sorted)
    expect "$(sorted <<<"$zsh_want")" "$got" "zsh: flags of $c"
done

# fish offers files for a file-valued flag, and none for another value.
mkdir "$work/files"
touch "$work/files/a.pub" "$work/files/b.txt"
expect "$work/files/a.pub $work/files/b.txt " "$(fish_complete "vellum verify --pinned $work/files/" | sorted)" \
    "fish: a file flag's value"
expect "" "$(fish_complete "vellum watch --interval $work/files/" | sorted)" "fish: a duration's value"

if [[ $failures -gt 0 ]]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "shells: zsh and fish complete ${#commands[@]} commands and their flags"
