#!/usr/bin/env bash
# Follows the README as written, on this machine, as root: installs the
# Debian package with the Install section's commands, checks what the Usage
# section says the commands print and return, runs the crontab lines as cron
# would and the timer's service as systemd would, and sets up
# vellum-authorized-keys with the sshd section's commands and files, against
# the local directory service. Where the README's text and the programs
# disagree, it fails, naming the section. The machine is left as it was found:
# the package (and what it pulled in) purged, the account and files that the
# README's commands made removed.
#   scripts/readme-test.sh      (VELLUM_BUILD_DIR: the tested build, default build/)
# The source install block is not run: it would rebuild the tree in Release;
# the files it installs are the package's, which are checked.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${VELLUM_BUILD_DIR:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

say() { echo "readme-test: $*" >&2; }
fail() { say "FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || { say "needs root (it installs the package and adds an account)"; exit 1; }
[ -x "$build/vellum-devserver" ] || { say "no $build/vellum-devserver: build the tree first (scripts/test.sh)"; exit 1; }
# What the README's commands make must not exist yet: the test removes it again.
dpkg-query -W -f='${Status}' vellum 2>/dev/null | grep -q "install ok installed" &&
  { say "a vellum package is installed on this machine already; leaving it alone"; exit 1; }
getent passwd vellum-keys >/dev/null && { say "the account vellum-keys exists already; leaving it alone"; exit 1; }
for path in /etc/vellum /var/cache/vellum; do
  [ ! -e "$path" ] || { say "$path exists already; leaving it alone"; exit 1; }
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/vellum-readme-XXXXXX")"
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }
before="$(installed)"
server_pid=""
made_account=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_server
  export DEBIAN_FRONTEND=noninteractive
  apt-get purge -y -q vellum >/dev/null 2>&1 || true
  local added
  added="$(comm -13 <(echo "$before") <(installed))"
  # shellcheck disable=SC2086
  [ -z "$added" ] || apt-get purge -y -q $added >/dev/null 2>&1 || true
  [ -z "$made_account" ] || userdel vellum-keys 2>/dev/null || true
  rm -rf /etc/vellum /var/cache/vellum "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The README's fenced blocks of one section (from its "## TITLE" heading to
# the next), one file each: $tmp/blocks/SLUG.N.LANG, N from 1.
extract() {
  local title="$1" slug="$2"
  mkdir -p "$tmp/blocks"
  awk -v title="$title" -v out="$tmp/blocks/$slug" '
    /^## / { inside = (index($0, "## " title) == 1); next }
    !inside { next }
    /^```/ {
      if (file == "") { n++; lang = substr($0, 4); if (lang == "") lang = "text"; file = out "." n "." lang; printf "" > file }
      else { close(file); file = "" }
      next
    }
    file != "" { print > file }
  ' README.md
}
# block SLUG N LANG: the path of that block, failing when the section's shape changed.
block() {
  local f="$tmp/blocks/$1.$2.$3"
  [ -f "$f" ] || fail "README section '$1' no longer has a $3 block as its block $2: $(ls "$tmp/blocks" | grep "^$1\." | tr '\n' ' ')"
  echo "$f"
}
extract "Install" install
extract "Usage" usage
extract "Run it from cron" cron
extract "Logins through sshd" sshd

# The README's commands run as a root reader runs them: "sudo" is the root
# shell itself, and "sudo -u USER" is runuser (minimal systems have no sudo).
cat >"$tmp/prelude.sh" <<'EOF'
set -euo pipefail
sudo() {
  if [ "${1:-}" = "-u" ]; then
    local user="$2"
    shift 2
    runuser -u "$user" -- "$@"
  else
    "$@"
  fi
}
EOF
# run_block FILE [ENV...]: runs a shell block with bash, stopping at the first failing command.
run_block() {
  local file="$1"
  shift
  env "$@" bash -c "source '$tmp/prelude.sh'; source '$file'"
}

# --- Install: the package, built and installed with the README's commands.
say "Install: building and installing the package as the README does"
# apt-get asks before installing; a reader answers yes.
printf 'APT::Get::Assume-Yes "true";\n' >"$tmp/apt.conf"
(cd "$root" && run_block "$(block install 1 sh)" APT_CONFIG="$tmp/apt.conf" DEBIAN_FRONTEND=noninteractive) \
  >"$tmp/install.log" 2>&1 || { tail -n 30 "$tmp/install.log" >&2; fail "Install: the package commands failed"; }
# What the README says both installs put down.
for f in /usr/bin/vellum /usr/bin/vellum-authorized-keys \
  /usr/share/man/man1/vellum.1.gz /usr/share/man/man8/vellum-authorized-keys.8.gz \
  /usr/share/bash-completion/completions/vellum /usr/share/zsh/vendor-completions/_vellum \
  /usr/share/fish/vendor_completions.d/vellum.fish \
  /usr/share/doc/vellum/README.md /usr/share/doc/vellum/pinned /usr/share/doc/vellum/LICENSE \
  /usr/share/doc/vellum/examples/vellum-refresh.service /usr/share/doc/vellum/examples/vellum-refresh.timer; do
  dpkg -S "$f" >/dev/null 2>&1 || fail "Install: the README says the package installs $f; it does not"
done

# --- Usage: the synopsis, and the exit statuses the README gives.
say "Usage: the synopsis and the exit statuses"
# The block is the program's help without its title and "usage: " prefix.
diff <(/usr/bin/vellum help | sed '1,2d; 3s/^usage: //') "$(block usage 1 text)" >"$tmp/usage.diff" ||
  { cat "$tmp/usage.diff" >&2; fail "Usage: the README's synopsis is not what 'vellum help' prints (< program, > README)"; }
# expect_status STATUS WHERE ARGS...: WHERE is stdout, stderr or any, the
# stream that must carry text.
expect_status() {
  local want="$1" where="$2" got=0
  shift 2
  /usr/bin/vellum "$@" >"$tmp/out" 2>"$tmp/err" || got=$?
  [ "$got" -eq "$want" ] || fail "Usage: 'vellum $*' exits $got; the README says $want"
  case "$where" in
    stdout) [ -s "$tmp/out" ] ;;
    stderr) [ -s "$tmp/err" ] ;;
    *) [ -s "$tmp/out" ] || [ -s "$tmp/err" ] ;;
  esac || fail "Usage: 'vellum $*' prints nothing on $where"
}
expect_status 0 stdout help verify # "vellum help COMMAND prints … on standard output (status 0)"
expect_status 0 stdout help
expect_status 0 stdout version
expect_status 0 stdout -V
expect_status 1 stderr verify -h # "-h after a command prints its flags on standard error (status 1)"
expect_status 1 stderr publish --no-such-flag
expect_status 2 any # "2 no command or an unknown command"
expect_status 2 any no-such-command
/usr/bin/vellum verify -h >"$tmp/out" 2>/dev/null || true
[ ! -s "$tmp/out" ] || fail "Usage: 'vellum verify -h' writes to standard output; the README says standard error"

# --- A local directory service with two published users, alice and bob.
start_server() { # start_server HANDLE [PORT]
  "$build/vellum-devserver" --auto-approve --handle "$1" --data "$tmp/data" --port "${2:-0}" \
    >"$tmp/devserver.url" 2>>"$tmp/devserver.log" &
  server_pid=$!
  url=""
  for _ in $(seq 300); do
    IFS= read -r url <"$tmp/devserver.url" || true
    [ -n "$url" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$tmp/devserver.log" >&2
  fail "the local directory service did not start"
}
# as HANDLE COMMAND...: runs a command in that user's home, as cron would (HOME, cron's PATH).
as() {
  local who="$1"
  shift
  env -i HOME="$tmp/$who" PATH="$tmp/shims:/usr/bin:/bin" LANG=C.UTF-8 NO_PROXY=127.0.0.1 "$@"
}
publish_user() { # publish_user HANDLE: sign in, create the identity, publish one key
  local who="$1"
  mkdir -p "$tmp/$who/.ssh"
  chmod 0700 "$tmp/$who" "$tmp/$who/.ssh"
  {
    as "$who" vellum login --server "$url"
    as "$who" vellum init
    as "$who" ssh-keygen -q -t ed25519 -N "" -C "$who@laptop" -f "$tmp/$who/.ssh/id_ed25519"
    as "$who" vellum publish "$tmp/$who/.ssh/id_ed25519.pub" --label laptop
  } >>"$tmp/users.log" 2>&1 || { tail -n 20 "$tmp/users.log" >&2; fail "could not publish $who's keyset"; }
}
mkdir -p "$tmp/shims"
# cron mails what a line prints; here mail records that it was called and how.
printf '#!/bin/sh\necho "mail $*" >>%q\n' "$tmp/mail.log" >"$tmp/shims/mail"
chmod 0755 "$tmp/shims/mail"
start_server alice
port="${url##*:}"
port="${port%%/*}"
publish_user alice
stop_server
start_server bob "$port"
publish_user bob

# --- Cron: each crontab line as cron runs it (sh -c, cron's PATH, HOME).
say "Cron: the crontab lines"
mapfile -t cron_lines < <(grep -v '^[[:space:]]*\(#\|$\)' "$(block cron 1 text)")
[ "${#cron_lines[@]}" -eq 2 ] || fail "Cron: the README's crontab has ${#cron_lines[@]} lines; this test knows 2 (refresh, watch)"
cron_command() { sed -E 's/^[[:space:]]*([^[:space:]]+[[:space:]]+){5}//' <<<"$1"; }
run_cron() { # run_cron LINE: its output goes to $tmp/cron.out, as cron would mail it
  local status=0
  as alice sh -c "$(cron_command "$1")" >"$tmp/cron.out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { cat "$tmp/cron.out" >&2; fail "Cron: '$1' exits $status"; }
}
refresh_line="${cron_lines[0]}" watch_line="${cron_lines[1]}"
# Nothing to do: nothing printed, so cron mails nothing.
run_cron "$refresh_line"
[ ! -s "$tmp/cron.out" ] || fail "Cron: '$refresh_line' printed output with nothing to do: $(cat "$tmp/cron.out")"
for round in first second; do
  run_cron "$watch_line"
  [ ! -s "$tmp/cron.out" ] || fail "Cron: '$watch_line' printed output in its $round run with no change: $(cat "$tmp/cron.out")"
done
[ ! -e "$tmp/mail.log" ] || fail "Cron: '$watch_line' sent mail with no change"
# A change: the line mails.
stop_server
start_server alice "$port"
as alice ssh-keygen -q -t ed25519 -N "" -C "alice@desk" -f "$tmp/alice/.ssh/id_desk"
as alice vellum publish "$tmp/alice/.ssh/id_desk.pub" --label desk >>"$tmp/users.log" 2>&1 ||
  fail "could not publish alice's second key"
run_cron "$watch_line"
grep -q "^mail -s alice's keys changed me$" "$tmp/mail.log" 2>/dev/null ||
  fail "Cron: after alice's keyset changed, '$watch_line' did not mail ($(cat "$tmp/mail.log" 2>/dev/null || echo none))"

# --- The systemd timer: the README's commands, then the service as systemd runs it.
say "Timer: the user service and timer"
timer_block="$(block cron 2 sh)"
# Without a user service manager (a container, CI), the systemctl lines are
# what cannot run here; the rest of the block runs.
if as alice systemctl --user is-system-running >/dev/null 2>&1; then
  run_block "$timer_block" HOME="$tmp/alice" PATH=/usr/bin:/bin || fail "Timer: the README's commands failed"
else
  grep -v '^systemctl ' "$timer_block" >"$tmp/timer.sh"
  run_block "$tmp/timer.sh" HOME="$tmp/alice" PATH=/usr/bin:/bin || fail "Timer: the README's commands failed"
fi
unit="$tmp/alice/.config/systemd/user/vellum-refresh.service"
[ -f "$unit" ] && [ -f "${unit%.service}.timer" ] || fail "Timer: the README's commands did not put the service and timer in place"
grep -q "^WantedBy=timers.target$" "${unit%.service}.timer" || fail "Timer: the timer cannot be enabled (no WantedBy=timers.target)"
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
[ -n "$exec_start" ] || fail "Timer: the service has no ExecStart"
read -r -a exec_argv <<<"$exec_start"
[ -x "${exec_argv[0]}" ] || fail "Timer: the service runs ${exec_argv[0]}, which the package does not install"
as alice "${exec_argv[@]}" >"$tmp/service.out" 2>&1 || fail "Timer: the service's '$exec_start' fails: $(cat "$tmp/service.out")"

# --- sshd: the helper set up as the README says, then asked what sshd would ask.
say "sshd: vellum-authorized-keys set up as the README says"
sshd_lines="$(block sshd 1 text)"
helper_path="$(awk '$1 == "AuthorizedKeysCommand" { print $2 }' "$sshd_lines")"
[ -x "$helper_path" ] || fail "sshd: AuthorizedKeysCommand names $helper_path, which the package does not install"
grep -q '^AuthorizedKeysCommandUser vellum-keys$' "$sshd_lines" || fail "sshd: the README's AuthorizedKeysCommandUser is not vellum-keys"
if command -v sshd >/dev/null || [ -x /usr/sbin/sshd ]; then
  # sshd itself reads the lines: a configuration with only them and a host key.
  ssh-keygen -q -t ed25519 -N "" -f "$tmp/host_key"
  { echo "HostKey $tmp/host_key"; echo "ListenAddress 127.0.0.1"; cat "$sshd_lines"; } >"$tmp/sshd_config"
  mkdir -p /run/sshd
  "$(command -v sshd || echo /usr/sbin/sshd)" -t -f "$tmp/sshd_config" 2>"$tmp/sshd.err" ||
    fail "sshd: sshd -t rejects the README's lines: $(cat "$tmp/sshd.err")"
fi
made_account=yes
run_block "$(block sshd 2 sh)" PATH=/usr/sbin:/usr/bin:/sbin:/bin >"$tmp/sshd2.log" 2>&1 ||
  { cat "$tmp/sshd2.log" >&2; fail "sshd: the account and cache commands failed"; }
# The configuration file, as shown, with the local service for the example's.
conf_block="$(block sshd 3 text)"
grep -q 'https://keys\.example\.org' "$conf_block" || fail "sshd: the configuration example names no https://keys.example.org to replace"
mkdir -p /etc/vellum
sed "s#https://keys\.example\.org#$url#" "$conf_block" >/etc/vellum/authorized-keys.conf
mapped="$(awk '$1 == "user" { for (i = 3; i <= NF && $i !~ /^#/; i++) print $i }' /etc/vellum/authorized-keys.conf | sort -u)"
# The pinned lines: the README's placeholders must be the .pub lines that
# init wrote with only the base64 elided.
pinned_block="$(block sshd 4 sh)"
cp "$pinned_block" "$tmp/pinned.sh"
for who in $mapped; do
  [ -f "$tmp/$who/.ssh/vellum_identity.pub" ] || fail "sshd: the configuration maps $who, whom this test did not publish"
  read -r type b64 comment <"$tmp/$who/.ssh/vellum_identity.pub"
  placeholder="'$type AAAA... $comment'"
  grep -qF "printf '$who %s\n' $placeholder" "$pinned_block" ||
    fail "sshd: the README pins no line for $who in the form 'vellum init' writes ($placeholder)"
  sed -i "s#$placeholder#'$type $b64 $comment'#" "$tmp/pinned.sh"
done
run_block "$tmp/pinned.sh" PATH=/usr/sbin:/usr/bin:/sbin:/bin >"$tmp/pinned.out" 2>"$tmp/pinned.err" ||
  { cat "$tmp/pinned.err" >&2; fail "sshd: the pinned file commands failed"; }
# Every handle is pinned, so nothing is logged; sshd reads only key lines.
[ ! -s "$tmp/pinned.err" ] || fail "sshd: the helper logged, with every handle pinned: $(cat "$tmp/pinned.err")"
ask_helper() { runuser -u vellum-keys -- "$helper_path" deploy >"$tmp/keys" 2>"$tmp/keys.err"; }
ask_helper || fail "sshd: vellum-authorized-keys deploy failed: $(cat "$tmp/keys.err")"
[ ! -s "$tmp/keys.err" ] || fail "sshd: the helper logged: $(cat "$tmp/keys.err")"
options="$(awk '$1 == "from" && $2 == "deploy" { printf "from=\"%s\",", $3 } $1 == "options" && $2 == "deploy" { printf "%s", $3 }' /etc/vellum/authorized-keys.conf)"
for pub in "$tmp/alice/.ssh/id_ed25519.pub" "$tmp/alice/.ssh/id_desk.pub" "$tmp/bob/.ssh/id_ed25519.pub"; do
  read -r _ b64 _ <"$pub"
  [ "$(grep -c -F " $b64" "$tmp/keys")" -eq 1 ] || fail "sshd: the helper's answer for deploy lacks $pub: $(cat "$tmp/keys")"
done
while IFS= read -r line; do
  case "$line" in "$options ssh-"*) ;; *) fail "sshd: a key line without the configured options ($options): $line" ;; esac
done <"$tmp/keys"
# "refuses to run when … the pinned file … can be changed by anyone but root"
chmod o+w /etc/vellum/pinned
if ask_helper || [ -s "$tmp/keys" ]; then fail "sshd: the helper ran with /etc/vellum/pinned writable by others"; fi
chmod o-w /etc/vellum/pinned

say "the README's install, usage, cron, timer and sshd steps agree with the programs"
