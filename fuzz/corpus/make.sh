#!/usr/bin/env bash
# Makes the seed corpora in fuzz/corpus/<target>/ again from the real tools'
# output: ssh-keygen, openssl, ssh-agent, gpg, and vellum against the local
# directory service (built into build/, or VELLUM_BUILD_DIR). Every key made
# here is a throwaway test key. The seeds for the targets that take a leading
# mode byte are written with that byte in front (see each target's comment).
# Regression seeds (fuzz/corpus/*/regression-*) are kept as they are.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
corpus="$root/fuzz/corpus"
build="${VELLUM_BUILD_DIR:-$root/build}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
pass="vellum-fuzz"

if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" >/dev/null
else
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target vellum vellum-devserver >/dev/null

tmp="$(mktemp -d "${TMPDIR:-/tmp}/vellum-corpus-XXXXXX")"
server_pid=""
agent_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null
  [ -d "$tmp/gnupg" ] && gpgconf --homedir "$tmp/gnupg" --kill all 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" GNUPGHOME="$tmp/gnupg"
mkdir -p "$HOME/.ssh" "$XDG_CONFIG_HOME"
mkdir -m 0700 -p "$GNUPGHOME"
unset SSH_AUTH_SOCK VELLUM_GPG http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
export NO_PROXY=127.0.0.1 no_proxy=127.0.0.1
k="$tmp/keys"
mkdir -p "$k"

# Every target's directory, emptied of everything but its regression seeds.
for src in "$root"/fuzz/*_fuzz.cpp; do
  t="$(basename "$src" .cpp)"
  mkdir -p "$corpus/$t"
  find "$corpus/$t" -type f ! -name 'regression-*' -delete
done
# with_mode BYTE OUT < data: the data behind one leading mode byte.
with_mode() { { printf "\\x$(printf %02x "$1")"; cat; } >"$2"; }
# The armored file's body, decoded.
body() { sed -e '/^-----/d' -e '/^[A-Za-z-]*: /d' -e '/^$/d' "$1" | base64 -d; }

# --- Private key files (ssh-keygen, openssl) ---
ssh-keygen -q -t ed25519 -N "" -C seed -f "$k/ed25519"
ssh-keygen -q -t ed25519 -N "$pass" -a 1 -C seed -f "$k/ed25519-aes256-ctr"
ssh-keygen -q -t ecdsa -b 256 -N "$pass" -a 1 -Z aes256-gcm@openssh.com -C seed -f "$k/ecdsa256-gcm"
ssh-keygen -q -t ecdsa -b 384 -N "$pass" -a 1 -Z chacha20-poly1305@openssh.com -C seed -f "$k/ecdsa384-chacha"
ssh-keygen -q -t ecdsa -b 521 -N "" -C seed -f "$k/ecdsa521"
ssh-keygen -q -t ed25519 -N "$pass" -a 1 -Z aes256-cbc -C seed -f "$k/ed25519-aes256-cbc"
ssh-keygen -q -t ed25519 -N "$pass" -a 1 -Z aes128-gcm@openssh.com -C seed -f "$k/ed25519-aes128-gcm"
ssh-keygen -q -t ecdsa -N "$pass" -a 1 -Z 3des-cbc -C seed -f "$k/ecdsa256-3des-cbc"
ssh-keygen -q -t rsa -b 1024 -N "$pass" -a 1 -Z aes128-ctr -C seed -f "$k/rsa-aes128-ctr"
ssh-keygen -q -t rsa -b 1024 -m PEM -N "" -C seed -f "$k/rsa-pem"
ssh-keygen -q -t ecdsa -m PEM -N "" -C seed -f "$k/ecdsa-pem"
ssh-keygen -q -t rsa -b 1024 -m PEM -N "$pass" -C seed -f "$k/rsa-pem-enc"
ssh-keygen -q -t ecdsa -m PEM -N "$pass" -C seed -f "$k/ecdsa-pem-enc"
ssh-keygen -q -t ecdsa -m PKCS8 -N "" -C seed -f "$k/ecdsa-pkcs8"
ssh-keygen -q -t ecdsa -m PKCS8 -N "$pass" -C seed -f "$k/ecdsa-pkcs8-enc"
openssl genpkey -algorithm ed25519 -out "$k/ed25519-pkcs8" 2>/dev/null
openssl pkcs8 -topk8 -in "$k/ed25519-pkcs8" -v2 aes-256-cbc -passout "pass:$pass" -out "$k/ed25519-pkcs8-enc"
openssl pkcs8 -topk8 -in "$k/ed25519-pkcs8" -scrypt -scrypt_N 1024 -scrypt_r 8 -scrypt_p 1 \
  -passout "pass:$pass" -out "$k/ed25519-pkcs8-scrypt"
openssl ec -in "$k/ecdsa-pem" -aes256 -passout "pass:$pass" -out "$k/ecdsa-pem-aes256" 2>/dev/null
openssl rsa -in "$k/rsa-pem" -des3 -traditional -passout "pass:$pass" -out "$k/rsa-pem-des3" 2>/dev/null

d="$corpus/sshkey_private_key_fuzz"
for f in ed25519 rsa-pem ecdsa-pkcs8 ecdsa-pem-enc; do with_mode 0 "$d/text-$f" <"$k/$f"; done
for f in ed25519 ed25519-aes256-ctr ed25519-aes256-cbc ed25519-aes128-gcm ecdsa256-gcm ecdsa256-3des-cbc \
  ecdsa384-chacha ecdsa521 rsa-aes128-ctr; do
  body "$k/$f" | with_mode 1 "$d/openssh-$f"
done
body "$k/rsa-pem" | with_mode 2 "$d/pkcs1-rsa"
body "$k/ecdsa-pem" | with_mode 3 "$d/sec1-ecdsa"
body "$k/ecdsa-pkcs8" | with_mode 4 "$d/pkcs8-ecdsa"
body "$k/ed25519-pkcs8" | with_mode 4 "$d/pkcs8-ed25519"
for f in ecdsa-pkcs8-enc ed25519-pkcs8-enc ed25519-pkcs8-scrypt; do body "$k/$f" | with_mode 5 "$d/$f"; done
# Traditional encryption: label byte (0 RSA, 1 EC), cipher byte (0 AES-128,
# 1 AES-192, 2 AES-256, 3 DES-EDE3), the IV from DEK-Info, the encrypted DER.
legacy() {
  local label="$1" file="$2" out="$3" info algo iv cipher
  info="$(sed -n 's/^DEK-Info: //p' "$file" | tr -d '\r')"
  algo="${info%%,*}" iv="${info#*,}"
  case "$algo" in AES-128-CBC) cipher=0 ;; AES-192-CBC) cipher=1 ;; AES-256-CBC) cipher=2 ;; *) cipher=3 ;; esac
  { printf "\\x$(printf %02x "$label")\\x0$cipher"; python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' "$iv"; body "$file"; } | with_mode 6 "$out"
}
legacy 0 "$k/rsa-pem-enc" "$d/legacy-rsa-aes128"
legacy 1 "$k/ecdsa-pem-enc" "$d/legacy-ecdsa-aes128"
legacy 1 "$k/ecdsa-pem-aes256" "$d/legacy-ecdsa-aes256"
legacy 0 "$k/rsa-pem-des3" "$d/legacy-rsa-des3"

# --- Public keys, signatures, base64 ---
d="$corpus/sshkey_parse_fuzz"
for f in ed25519 ecdsa256-gcm ecdsa384-chacha ecdsa521 rsa-pem; do
  cut -d' ' -f2 "$k/$f.pub" | base64 -d >"$d/wire-$f"
done
d="$corpus/sshsig_verify_fuzz"
printf 'message' >"$tmp/message"
for f in ed25519 ecdsa521 rsa-pem; do
  ssh-keygen -q -Y sign -n vellum-keyset -f "$k/$f" "$tmp/message" 2>/dev/null
  mv "$tmp/message.sig" "$d/sig-$f"
done
d="$corpus/util_base64_fuzz"
cut -d' ' -f2 "$k/ed25519.pub" | tr -d '\n' >"$d/padded-ed25519"
cut -d' ' -f2 "$k/ecdsa521.pub" | tr -d '\n' >"$d/padded-ecdsa521"
ssh-keygen -l -f "$k/ed25519.pub" | cut -d' ' -f2 | sed 's/^SHA256://' | tr -d '\n' >"$d/unpadded-fingerprint"

# --- SSH agent answers ---
eval "$(ssh-agent -s)" >/dev/null
agent_pid="$SSH_AGENT_PID"
d="$corpus/keyauth_agent_fuzz"
# Asks what keyauth_agent_fuzz asks (list, then one signature per key) and
# keeps the agent's answers, framing included.
capture() {
  python3 - "$SSH_AUTH_SOCK" "$1" <<'EOF'
import socket, struct, sys
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(sys.argv[1])
got = bytearray()
def string(b): return struct.pack(">I", len(b)) + b
def ask(msg):
    sock.sendall(string(msg))
    head = sock.recv(4, socket.MSG_WAITALL)
    n = struct.unpack(">I", head)[0]
    answer = sock.recv(n, socket.MSG_WAITALL)
    got.extend(head + answer)
    return answer
answer = ask(bytes([11]))
count = struct.unpack(">I", answer[1:5])[0]
keys, at = [], 5
for _ in range(count):
    n = struct.unpack(">I", answer[at:at + 4])[0]; keys.append(answer[at + 4:at + 4 + n]); at += 4 + n
    n = struct.unpack(">I", answer[at:at + 4])[0]; at += 4 + n
if not keys:  # the target's fixed key, which this agent does not hold
    import base64
    keys = [base64.b64decode("AAAAC3NzaC1lZDI1NTE5AAAAIGh7oQGKgSRLEb2+kJyrCBPSju7HZK6Mbuc/GOvaPD1G")]
for key in keys:
    flags = 4 if key[4:11] == b"ssh-rsa" else 0
    ask(bytes([13]) + string(key) + string(b"vellum-fuzz agent") + struct.pack(">I", flags))
open(sys.argv[2], "wb").write(got)
EOF
}
capture "$d/agent-empty"
ssh-add -q "$k/ed25519" 2>/dev/null
capture "$d/agent-ed25519"
ssh-add -q "$k/ecdsa521" "$k/rsa-pem" 2>/dev/null
capture "$d/agent-three-keys"
kill "$agent_pid"
agent_pid=""
unset SSH_AUTH_SOCK SSH_AGENT_PID

# --- The directory service's answers, and the client's own files ---
"$build/vellum-devserver" --auto-approve --handle alice --test-hooks --data "$tmp/data" \
  >"$tmp/url" 2>"$tmp/devserver.log" &
server_pid=$!
url=""
for _ in $(seq 300); do
  IFS= read -r url <"$tmp/url" || true
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$tmp/devserver.log" >&2; exit 1; }
cd "$HOME"
v() { "$build/vellum" "$@" >/dev/null; }
v login --server "$url"
v init
ssh-keygen -q -t ed25519 -N "" -C alice@laptop -f "$HOME/.ssh/id_ed25519"
v publish .ssh/id_ed25519.pub --label laptop
v watch alice --once
gpg --batch --quiet --pinentry-mode loopback --passphrase "" \
  --quick-gen-key "Alice Example <alice@example.org>" ed25519 sign never 2>/dev/null
v publish-gpg alice@example.org
config="$XDG_CONFIG_HOME/vellum/config.json"
token="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$config")"

get() { curl -sS -H "Authorization: Bearer $token" "$url$1"; }
post() { curl -sS -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$2" "$url$1"; }
# Mode bytes of apiclient_decode_fuzz: 0 device code, 1 device token,
# 2 account, 3 challenge, 4 publish, 5 keyset, 6 profile, 7 checkpoint, 8 log.
d="$corpus/apiclient_decode_fuzz"
post /v1/device/code '{}' >"$tmp/code.json"
with_mode 0 "$d/device-code" <"$tmp/code.json"
code="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["device_code"])' "$tmp/code.json")"
post /v1/device/token "{\"device_code\":\"$code\"}" | with_mode 1 "$d/device-token"
post /v1/device/token "{\"device_code\":\"$code\"}" | with_mode 1 "$d/error-used-code"
get /v1/me | with_mode 2 "$d/account"
pub="$(python3 -c 'import json,sys; print(json.dumps({"public_key": open(sys.argv[1]).read().strip()}))' "$HOME/.ssh/id_ed25519.pub")"
post /v1/challenges "$pub" | with_mode 3 "$d/challenge"
gpg --armor --export alice@example.org >"$tmp/alice.asc"
pgp="$(python3 -c 'import json,sys; print(json.dumps({"pgp_key": open(sys.argv[1]).read()}))' "$tmp/alice.asc")"
post /v1/challenges "$pgp" | with_mode 3 "$d/challenge-pgp"
get /v1/users/alice/keyset >"$tmp/keyset.json"
with_mode 5 "$d/keyset" <"$tmp/keyset.json"
reupload="$(python3 -c 'import json,sys; k=json.load(open(sys.argv[1])); print(json.dumps({"handle":"bob","payload_b64":k["payload_b64"],"signature":k["signature"]}))' "$tmp/keyset.json")"
post /v1/test/keyset "$reupload" | with_mode 4 "$d/publish"
get /v1/users/nobody/keyset | with_mode 5 "$d/error-no-keyset"
get /v1/users/alice | with_mode 6 "$d/profile"
post /v1/test/profile '{"handle":"alice","identities":[{"provider":"github","ref":"alice","last_checked_at":"2026-03-07T09:05:00Z"}],"domains":[{"domain":"alice.example","verified":true}]}' >/dev/null
get /v1/users/alice | with_mode 6 "$d/profile-identities"
get /v1/log/checkpoint >"$tmp/checkpoint.json"
with_mode 7 "$d/checkpoint" <"$tmp/checkpoint.json"
get /v1/users/alice/log | with_mode 8 "$d/log"

d="$corpus/keyset_parse_fuzz"
python3 -c 'import base64,json,sys; sys.stdout.buffer.write(base64.b64decode(json.load(open(sys.argv[1]))["payload_b64"]))' \
  "$tmp/keyset.json" >"$d/payload-alice"
d="$corpus/sshsig_verify_fuzz"
python3 -c 'import json,sys; sys.stdout.write(json.load(open(sys.argv[1]))["signature"])' "$tmp/keyset.json" >"$d/keyset-signature"
d="$corpus/translog_checkpoint_fuzz"
python3 -c 'import json,sys; sys.stdout.write(json.load(open(sys.argv[1]))["body"])' "$tmp/checkpoint.json" >"$d/checkpoint"
d="$corpus/pgpkey_parse_fuzz"
gpg --export alice@example.org >"$d/alice.gpg"
cp "$tmp/alice.asc" "$d/alice.asc"
d="$corpus/cli_config_fuzz"
cp "$config" "$d/config.json"
d="$corpus/cli_watch_state_fuzz"
cp "$XDG_CONFIG_HOME/vellum/watch-alice.json" "$d/watch-alice.json"
d="$corpus/trust_decode_fuzz"
mkdir -p "$d"
"$build/vellum" verify alice >/dev/null
cp "$XDG_CONFIG_HOME"/vellum/trust/*.json "$d/store.json"
d="$corpus/akc_pinned_fuzz"
{
  echo "# handle, then the identity key"
  echo "alice $(cat "$HOME/.ssh/vellum_identity.pub")"
  echo "bob $(cat "$k/rsa-pem.pub")"
} >"$d/pinned_keys"

# --- Times and durations ---
d="$corpus/util_time_fuzz"
get /v1/users/alice/log | python3 -c 'import json,sys; sys.stdout.write(json.load(sys.stdin)[0]["time"])' >"$d/log-time"
TZ=Asia/Kolkata date +%Y-%m-%dT%H:%M:%S.%N%:z | tr -d '\n' >"$d/date-kolkata"
TZ=America/St_Johns date +%Y-%m-%dT%H:%M:%S%:z | tr -d '\n' >"$d/date-st-johns"
d="$corpus/util_duration_fuzz"
# As the program writes them and as its flags take them.
for s in 72h0m0s 1h30m0s 1.5s 100ms 1.5µs -5m0s 0s 200h 2562047h47m16.854775807s; do
  printf '%s' "$s" >"$d/$(printf '%s' "$s" | tr -c 'A-Za-z0-9.-' '_')"
done

echo "corpus: made in $corpus"
