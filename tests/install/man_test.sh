#!/usr/bin/env bash
# The man pages against the built programs: each page renders with
# `man --warnings` without a single warning, and documents every command and
# flag the program itself reports (its usage, `vellum CMD -h`,
# `vellum-devserver --help`), with the right kind of value and the defaults
# the program prints; and nothing the program does not know.
#
# usage: man_test.sh VELLUM VELLUM_DEVSERVER DOC_DIR
set -euo pipefail

vellum=$1
devserver=$2
doc=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The programs must never see the real home or configuration.
export HOME=$work/home XDG_CONFIG_HOME=$work/config LC_ALL=C.UTF-8 MANWIDTH=80
unset MANPAGER PAGER MANOPT
mkdir -p "$HOME" "$XDG_CONFIG_HOME"

failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

# render PAGE OUT: the page as man shows it in 80 columns; what man and groff
# said on standard error goes to OUT.err.
render() {
    man --warnings -l "$1" >"$2" 2>"$2.err"
}

# The lines of one section of an mdoc source (without its .Sh line).
section() {
    awk -v want="$2" '/^\.Sh /{on = (substr($0, 5) == want); next} on' "$1"
}

# The lines of one command's item in the COMMANDS section: from its ".It Cm
# NAME" to the next command's.
command_item() {
    section "$1" COMMANDS | awk -v want="$2" '/^\.It Cm /{split($0, w, " "); on = (w[3] == want)} on'
}

# The synopsis lines of one command: from its ".Cm NAME" to the next ".Nm".
synopsis_of() {
    section "$1" SYNOPSIS | awk -v want="$2" '/^\.Nm/{on = 0} $0 == ".Cm " want {on = 1} on'
}

# Flag names of ".It Fl \-NAME ..." lines, one a line.
documented_flags() {
    sed -n 's/^\.It Fl \\\{0,1\}-\{0,1\}\([a-z][a-z0-9-]*\).*/\1/p'
}

# An item's mdoc lines as one line of words, macro names dropped:
# ".Pa ~/.ssh/key ." becomes "~/.ssh/key ."
flatten() {
    sed 's/^\.[A-Z][a-z]* //' | tr '\n' ' '
}

# Whether TEXT says "Default: WANT" (the default ends at a full stop, comma,
# semicolon or blank).
says_default() {
    local text=$1 want=$2
    [[ $text == *"Default: $want"[.,\;\ ]* ]]
}

# "72h0m0s" as a person writes it: "72h"; "1m0s": "1m"; "90s" stays.
short_duration() {
    local d=$1
    [[ $d =~ [hm]0s$ ]] && d=${d%0s}
    [[ $d =~ h0m$ ]] && d=${d%0m}
    printf '%s\n' "$d"
}

# --- man's warnings reach us at all -----------------------------------------
# A page with an unknown macro and an unclosed list must warn; if it does not,
# the checks below would pass for nothing.
printf '%s\n' '.Dd January 1, 2026' '.Dt BROKEN 1' '.Os' '.Sh NAME' '.Nm broken' '.Nd broken' \
    '.Sh DESCRIPTION' '.Bl -tag -width Ds' '.It Fl x' '.Zz' >"$work/broken.1"
render "$work/broken.1" "$work/broken.txt" || true
if [[ ! -s $work/broken.txt.err ]]; then
    fail "man --warnings reported nothing for a broken page; is groff installed?"
fi

# --- both pages render without warnings --------------------------------------
for page in vellum.1 vellum-devserver.1; do
    if ! render "$doc/$page" "$work/$page.txt"; then
        fail "$page: man exited with status $?"
    fi
    if [[ -s $work/$page.txt.err ]]; then
        fail "$page: man --warnings said:"
        sed 's/^/    /' "$work/$page.txt.err" >&2
    fi
    for heading in NAME SYNOPSIS DESCRIPTION; do
        grep -q "^$heading\$" "$work/$page.txt" || fail "$page: no $heading section in the rendered page"
    done
done
page=$doc/vellum.1
rendered=$work/vellum.1.txt

# --- commands, from the program's usage ----------------------------------------
status=0
"$vellum" >"$work/usage" 2>&1 || status=$?
[[ $status -eq 2 ]] || fail "vellum without arguments exited with $status, not 2"
mapfile -t commands < <(sed -n 's/^  \([a-z][a-z-]*\)\( .*\)\{0,1\}$/\1/p' "$work/usage")
if [[ ${#commands[@]} -eq 0 ]]; then
    fail "no commands found in the usage:"
    cat "$work/usage" >&2
fi

mapfile -t page_commands < <(section "$page" COMMANDS | sed -n 's/^\.It Cm \([a-z][a-z-]*\).*/\1/p')
for c in "${commands[@]}"; do
    printf '%s\n' "${page_commands[@]}" | grep -qx -- "$c" || fail "vellum.1: command $c has no '.It Cm $c' in COMMANDS"
    [[ -n $(synopsis_of "$page" "$c") ]] || fail "vellum.1: command $c is not in the SYNOPSIS"
    grep -q "^     vellum $c\( \|\$\)" "$rendered" || fail "vellum.1: the rendered SYNOPSIS has no 'vellum $c'"
done
for c in "${page_commands[@]}"; do
    printf '%s\n' "${commands[@]}" | grep -qx -- "$c" || fail "vellum.1: documents a command $c that the program does not list"
done

# --- each command's flags, from `vellum CMD -h` ------------------------------
for c in "${commands[@]}"; do
    status=0
    "$vellum" "$c" -h >"$work/$c.help" 2>&1 || status=$?
    if ! grep -qx "Usage of $c:" "$work/$c.help"; then
        # A command without a flag set (version) ignores -h and succeeds.
        [[ $status -eq 0 ]] || fail "vellum $c -h: no 'Usage of $c:' and status $status"
        : >"$work/$c.flags"
    else
        # "  -name kind" or "  -name", then the help text and "(default X)".
        awk '
            /^  -[a-z]/ { if (name != "") print name, kind, def; name = substr($1, 2); kind = ($2 == "" ? "-" : $2); def = "-"; next }
            name != "" && match($0, /\(default [^)]*\)$/) { def = substr($0, RSTART + 9, RLENGTH - 10) }
            END { if (name != "") print name, kind, def }' "$work/$c.help" >"$work/$c.flags"
    fi
    item=$(command_item "$page" "$c")
    synopsis=$(synopsis_of "$page" "$c")
    while read -r name kind def; do
        flag_line=$(grep -E "^\.It Fl \\\\?-?$name( |\$)" <<<"$item" || true)
        if [[ -z $flag_line ]]; then
            fail "vellum.1: $c --$name has no '.It Fl \\-$name' under '.It Cm $c'"
            continue
        fi
        # A flag that takes a value shows it; a boolean shows none.
        if [[ $kind == - && $flag_line == *" Ar "* ]]; then
            fail "vellum.1: $c --$name is a boolean but is documented with a value: $flag_line"
        elif [[ $kind != - && $flag_line != *" Ar "* ]]; then
            fail "vellum.1: $c --$name takes a $kind but is documented without a value: $flag_line"
        fi
        grep -qE "Fl \\\\?-?$name( |\$)" <<<"$synopsis" || fail "vellum.1: $c --$name is not in the SYNOPSIS"
        grep -q -- "--$name" "$rendered" || fail "vellum.1: --$name does not appear in the rendered page"
        if [[ $def != - ]]; then
            # A default in the help text may go on: "(default PATH, created if missing)".
            want=$(short_duration "${def//\"/}")
            want=${want%%,*}
            # The item's text from this flag to the next one.
            text=$(awk -v want="$name" '/^\.It Fl /{on = ($0 ~ ("^\\.It Fl \\\\?-?" want "( |$)"))} on' <<<"$item" | flatten)
            says_default "$text" "$want" ||
                fail "vellum.1: $c --$name: the program's default is $def, the page has no 'Default: $want.'"
        fi
    done <"$work/$c.flags"
    while read -r name; do
        grep -q "^$name " "$work/$c.flags" || fail "vellum.1: documents $c --$name, which the program does not have"
    done < <(documented_flags <<<"$item")
done

# --- exit statuses the program shows are all documented -------------------------
statuses=$(section "$page" "EXIT STATUS" | sed -n 's/^\.It \([0-9][0-9]*\)$/\1/p')
observed=()
for args in "" "version" "no-such-command" "ls --no-such-flag"; do
    status=0
    # shellcheck disable=SC2086 # the words of a case
    "$vellum" $args >/dev/null 2>&1 || status=$?
    observed+=("$status")
done
for status in "${observed[@]}"; do
    grep -qx "$status" <<<"$statuses" || fail "vellum.1: exit status $status is not in EXIT STATUS"
done

# --- vellum-devserver's flags, from its --help ----------------------------------
page=$doc/vellum-devserver.1
"$devserver" --help >"$work/devserver.help"
# "  --name VALUE   text (default N: ...)" or "  --name   text"
awk '/^  --[a-z]/ {
        name = substr($1, 3); kind = ($2 ~ /^[A-Z]+$/ ? $2 : "-"); def = "-"
        if (match($0, /\(default [^):]*/)) def = substr($0, RSTART + 9, RLENGTH - 9)
        print name, kind, def }' "$work/devserver.help" >"$work/devserver.flags"
[[ -s $work/devserver.flags ]] || fail "no flags found in vellum-devserver --help"
options=$(section "$page" DESCRIPTION)
synopsis=$(section "$page" SYNOPSIS)
while read -r name kind def; do
    flag_line=$(grep -E "^\.It Fl \\\\?-?$name( |\$)" <<<"$options" || true)
    if [[ -z $flag_line ]]; then
        fail "vellum-devserver.1: --$name has no '.It Fl \\-$name'"
        continue
    fi
    if [[ $kind == - && $flag_line == *" Ar "* ]]; then
        fail "vellum-devserver.1: --$name takes no value but is documented with one: $flag_line"
    elif [[ $kind != - && $flag_line != *" Ar "* ]]; then
        fail "vellum-devserver.1: --$name takes a value but is documented without one: $flag_line"
    fi
    grep -qE "Fl \\\\?-?$name( |\$)" <<<"$synopsis" || fail "vellum-devserver.1: --$name is not in the SYNOPSIS"
    if [[ $def != - ]]; then
        text=$(awk -v want="$name" '/^\.It Fl /{on = ($0 ~ ("^\\.It Fl \\\\?-?" want "( |$)"))} on' <<<"$options" | flatten)
        says_default "$text" "$def" ||
            fail "vellum-devserver.1: --$name: the program's default is $def, the page has no 'Default: $def.'"
    fi
done <"$work/devserver.flags"
while read -r name; do
    [[ $name == help ]] && continue
    grep -q "^$name " "$work/devserver.flags" || fail "vellum-devserver.1: documents --$name, which the program does not have"
done < <(documented_flags <<<"$options")

# --- vellum-authorized-keys.8: renders, and documents the program's flags ----
# The program is built beside vellum; its usage line lists its flags.
page=$doc/vellum-authorized-keys.8
akc=$(dirname "$vellum")/vellum-authorized-keys
if [[ -x $akc ]]; then
    if ! render "$page" "$work/akc.txt"; then
        fail "vellum-authorized-keys.8: man exited with status $?"
    fi
    if [[ -s $work/akc.txt.err ]]; then
        fail "vellum-authorized-keys.8: man --warnings said:"
        sed 's/^/    /' "$work/akc.txt.err" >&2
    fi
    for heading in NAME SYNOPSIS DESCRIPTION OPTIONS CONFIGURATION SECURITY FILES "EXIT STATUS"; do
        grep -q "^$heading\$" "$work/akc.txt" || fail "vellum-authorized-keys.8: no $heading section in the rendered page"
    done
    "$akc" --help >"$work/akc.help" 2>&1 || fail "vellum-authorized-keys --help exited with status $?"
    mapfile -t akc_flags < <(grep -o -- '--[a-z][a-z-]*' "$work/akc.help" | sed 's/^--//' | sort -u)
    [[ ${#akc_flags[@]} -gt 0 ]] || fail "no flags found in vellum-authorized-keys --help"
    options=$(section "$page" OPTIONS)
    synopsis=$(section "$page" SYNOPSIS)
    for name in "${akc_flags[@]}"; do
        grep -qE "^\.It Fl \\\\?-?$name Ar " <<<"$options" || fail "vellum-authorized-keys.8: --$name has no '.It Fl \\-$name Ar' in OPTIONS"
        grep -qE "Fl \\\\?-?$name( |\$)" <<<"$synopsis" || fail "vellum-authorized-keys.8: --$name is not in the SYNOPSIS"
    done
    while read -r name; do
        printf '%s\n' "${akc_flags[@]}" | grep -qx -- "$name" ||
            fail "vellum-authorized-keys.8: documents --$name, which the program does not have"
    done < <(documented_flags <<<"$options")
fi

if [[ $failures -gt 0 ]]; then
    printf '%d failure(s)\n' "$failures" >&2
    exit 1
fi
echo "man pages: ${#commands[@]} commands and their flags documented, no warnings"
