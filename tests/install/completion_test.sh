#!/usr/bin/env bash
# The bash completion against the built program: a fresh bash sources the
# script, is given COMP_WORDS/COMP_CWORD/COMP_LINE as readline would split a
# command line (at blanks, "=" and "@"), calls _vellum and prints COMPREPLY.
# Commands and flags are compared with the program's own usage and
# `vellum CMD -h`; durations offered must be accepted by the program.
#
# usage: completion_test.sh VELLUM COMPLETION_SCRIPT
set -euo pipefail

vellum=$1
script=$(realpath "$2")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/config LC_ALL=C.UTF-8
mkdir -p "$HOME" "$XDG_CONFIG_HOME"

failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

# candidates [-b WORDBREAKS] WORD...: the completion of the last WORD, one a
# line, sorted. Words that readline split at "=" or "@" are given apart, as
# readline gives them; the line is the words joined, without a blank before
# or after "=" and "@".
candidates() {
    local breaks=$' \t\n"\'@><=;|&(:'
    if [[ $1 == -b ]]; then
        breaks=$2
        shift 2
    fi
    local line="" prev="" w
    for w in "$@"; do
        if [[ -z $line ]]; then
            line=$w
        elif [[ ${#w} -eq 1 && $w == [=@] || ${#prev} -eq 1 && $prev == [=@] && -n $w ]]; then
            line+=$w
        else
            line+=" $w"
        fi
        prev=$w
    done
    # shellcheck disable=SC2016 # expanded by the inner bash
    (cd "$work/files" && env -i HOME="$HOME" PATH="$PATH" LC_ALL=C.UTF-8 BREAKS="$breaks" LINE="$line" \
        bash --norc --noprofile -c '
            set -u
            source "$0" || exit 90
            complete -p vellum >/dev/null || exit 91
            COMP_WORDBREAKS=$BREAKS
            COMP_WORDS=("$@")
            COMP_CWORD=$(($# - 1))
            COMP_LINE=$LINE
            COMP_POINT=${#LINE}
            _vellum
            if [[ ${#COMPREPLY[@]} -gt 0 ]]; then printf "%s\n" "${COMPREPLY[@]}"; fi
        ' "$script" "$@") | LC_ALL=C sort
}

# expect "WANTED CANDIDATES" [-b WORDBREAKS] WORD...
expect() {
    local want got
    want=$(tr ' ' '\n' <<<"$1" | sed '/^$/d' | LC_ALL=C sort)
    shift
    if ! got=$(candidates "$@"); then
        fail "completion of [$*] failed (script did not load or register _vellum?)"
        return
    fi
    if [[ $got != "$want" ]]; then
        fail "completion of [$*]: want [$(tr '\n' ' ' <<<"$want")], got [$(tr '\n' ' ' <<<"$got")]"
    fi
}

# --- fixtures -------------------------------------------------------------------
mkdir -p "$work/files/sub" "$HOME/.ssh"
touch "$work/files/a.pub" "$work/files/b.txt" "$work/files/sub/c.pub"
cat >"$HOME/.ssh/config" <<'EOF'
# Host commented
Host alpha beta
    HostName 192.0.2.10
Host *.internal !bad gamma
Host epsilon # the old build box
host=delta
Match host matched
Host *
EOF
cat >"$HOME/.ssh/known_hosts" <<'EOF'
host1,192.0.2.1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFp4Nz81Q2GEmhWwGXfuEZrybvwhWKpIYOGe0jy+pg0E
[host2]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFp4Nz81Q2GEmhWwGXfuEZrybvwhWKpIYOGe0jy+pg0E
|1|F1E1KeoE/eEWhi10WpGv4OdiO6Y=|3988QV0VE8wmZL7suNrYQLITLCg= ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFp4Nz81Q2GEmhWwGXfuEZrybvwhWKpIYOGe0jy+pg0E
@cert-authority *.example.org ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFp4Nz81Q2GEmhWwGXfuEZrybvwhWKpIYOGe0jy+pg0E
@revoked revoked.example.org ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFp4Nz81Q2GEmhWwGXfuEZrybvwhWKpIYOGe0jy+pg0E
# a comment
EOF
hosts="alpha beta gamma epsilon delta host1 192.0.2.1 host2"

# --- commands, from the program's usage ----------------------------------------
usage=$("$vellum" 2>&1 || true)
mapfile -t commands < <(sed -n 's/^  \([a-z][a-z-]*\)\( .*\)\{0,1\}$/\1/p' <<<"$usage")
[[ ${#commands[@]} -gt 0 ]] || fail "no commands found in the usage"
expect "${commands[*]} help" vellum ""
expect "${commands[*]}" vellum help ""
expect "" vellum help verify ""
expect "$(printf '%s\n' "${commands[@]}" | grep '^pub' | tr '\n' ' ')" vellum pub
expect "" vellum no-such-command ""

# --- each command's flags, from `vellum CMD -h` --------------------------------
# name kind: kind is "string", "duration", or "-" for a boolean.
declare -A kinds=()
for c in "${commands[@]}"; do
    help=$("$vellum" "$c" -h 2>&1 || true)
    flags=""
    while read -r name kind; do
        [[ -n $name ]] || continue
        flags+=" --$name"
        kinds[$c:$name]=${kind:--}
    done < <(sed -n 's/^  -\([a-z][a-z0-9-]*\)\( \([a-z]*\)\)\{0,1\}$/\1 \3/p' <<<"$help")
    expect "$flags" vellum "$c" -
    expect "$flags" vellum "$c" --
done

# --- flag values -----------------------------------------------------------------
# Flags whose value is a file name.
file_flags="pinned key-file attestation attestation-challenge identity-key rotate-from"
all_files="a.pub b.txt sub"
for f in $file_flags; do
    found=0
    for key in "${!kinds[@]}"; do
        [[ ${key#*:} == "$f" ]] || continue
        found=1
        c=${key%%:*}
        expect "$all_files" vellum "$c" "--$f" ""
        expect "$all_files" vellum "$c" "-$f" ""
        expect "b.txt" vellum "$c" "--$f" b
        expect "$all_files" vellum "$c" "--$f" =
        expect "b.txt" vellum "$c" "--$f" = b
        expect "--$f=b.txt" -b $' \t\n' vellum "$c" "--$f=b"
    done
    [[ $found -eq 1 ]] || fail "no command of the program has --$f"
done

# Duration flags: what is offered must be a duration the program accepts, and
# --expires and --interval offer some.
for key in "${!kinds[@]}"; do
    [[ ${kinds[$key]} == duration ]] || continue
    c=${key%%:*} f=${key#*:}
    mapfile -t offered < <(candidates vellum "$c" "--$f" "")
    if [[ $f == expires || $f == interval ]] && [[ ${#offered[@]} -eq 0 ]]; then
        fail "vellum $c --$f offers no durations"
    fi
    for d in "${offered[@]}"; do
        out=$("$vellum" "$c" "--$f=$d" 2>&1 || true)
        [[ $out != *"invalid value"* ]] || fail "vellum $c --$f offers $d, which the program refuses: $out"
    done
    # After "=" the same durations, without the flag in front.
    got=$(candidates vellum "$c" "--$f" =)
    [[ $got == "$(printf '%s\n' "${offered[@]}" | LC_ALL=C sort)" ]] || fail "vellum $c --$f= offers [$got]"
done

# A flag with a value that is no file or duration offers nothing at all: not
# the flags, not files.
for key in "${!kinds[@]}"; do
    [[ ${kinds[$key]} == string ]] || continue
    c=${key%%:*} f=${key#*:}
    [[ " $file_flags " == *" $f "* ]] && continue
    expect "" vellum "$c" "--$f" ""
done

# --- positional arguments ----------------------------------------------------------
expect "a.pub sub" vellum publish ""
expect "a.pub sub" vellum publish --label work ""
expect "a.pub sub" vellum publish --expires=2160h ""
expect "sub" vellum publish s
expect "" vellum publish a.pub ""
expect "" vellum verify ""

# sync: no handle candidates, hosts for the second argument only.
expect "" vellum sync ""
expect "$hosts" vellum sync alice ""
expect "alpha" vellum sync alice al
expect "host1 host2" vellum sync alice ho
expect "" vellum sync alice alpha ""
expect "$hosts" vellum sync --pinned pins alice ""
expect "$hosts" vellum sync --pinned = pins alice ""
expect "$hosts" vellum sync alice --pinned pins ""
# Booleans take no word after them.
for key in "${!kinds[@]}"; do
    [[ ${key%%:*} == sync && ${kinds[$key]} == - ]] || continue
    expect "$hosts" vellum sync "--${key#*:}" alice ""
    expect "$hosts" vellum sync alice "--${key#*:}" ""
done
# user@host: readline splits the word at "@" and replaces the text from the
# "@" on ("@al" in "deploy@al"), so the candidates start with the "@".
expect "@alpha" vellum sync alice deploy @ al
# shellcheck disable=SC2086 # one word per host
expect "$(printf '@%s ' $hosts)" vellum sync alice deploy @
expect "@alpha" vellum sync --dry-run alice deploy @ al
expect "deploy@alpha" -b $' \t\n' vellum sync alice deploy@al

# Without ~/.ssh files there are no hosts, and no errors.
mv "$HOME/.ssh" "$HOME/ssh.away"
expect "" vellum sync alice ""
mv "$HOME/ssh.away" "$HOME/.ssh"

if [[ $failures -gt 0 ]]; then
    printf '%d failure(s)\n' "$failures" >&2
    exit 1
fi
echo "completion: ${#commands[@]} commands, their flags, files, hosts and durations"
