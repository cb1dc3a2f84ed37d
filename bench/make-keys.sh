#!/usr/bin/env bash
# Makes the key material of the whole-process benchmark once: SSH keys from
# ssh-keygen and OpenPGP keys from gpg, in the directory given (a cache
# outside the repository; bench/run.sh names it). A finished directory holds
# the file "complete" and is never made again; an unfinished one is started
# afresh.
#
#   DIR/ssh/NNNN.pub           4,363 public keys: every 40th RSA-3072, every
#                              40th (offset 20) ECDSA P-256, the rest Ed25519
#   DIR/identity-{typical,maximal}   identity keys (Ed25519, with .pub)
#   DIR/service_key            the local service's key (with .pub)
#   DIR/pgp/{rsa,ed}-NN.asc    10 RSA-3072 and 10 Ed25519 keys, each with an
#                              encryption subkey, exported minimal and armored
#   DIR/pgp/typical.asc        one more Ed25519 key
set -euo pipefail

dir="$1"
[ -f "$dir/complete" ] && exit 0
rm -rf "$dir"
mkdir -p "$dir/ssh" "$dir/pgp"
jobs="$(nproc 2>/dev/null || echo 4)"

echo "bench: making SSH keys in $dir (once)" >&2
ssh_key() {  # index directory
  local i="$1" out
  out="$2/ssh/$(printf '%04d' "$i")"
  local comment="user$i@host$((i % 97)).example"
  if [ $((i % 40)) -eq 0 ]; then
    ssh-keygen -q -t rsa -b 3072 -N "" -C "$comment" -f "$out"
  elif [ $((i % 40)) -eq 20 ]; then
    ssh-keygen -q -t ecdsa -b 256 -N "" -C "$comment" -f "$out"
  else
    ssh-keygen -q -t ed25519 -N "" -C "$comment" -f "$out"
  fi
  rm -f "$out"  # only the public half is published
}
export -f ssh_key
seq 1 4363 | xargs -P "$jobs" -I{} bash -c 'ssh_key "$1" "$2"' _ {} "$dir"

for name in identity-typical identity-maximal service_key; do
  ssh-keygen -q -t ed25519 -N "" -C "$name" -f "$dir/$name"
done

echo "bench: making OpenPGP keys in $dir (once; RSA-3072 takes a while)" >&2
pgp_key() {  # file algorithm subkey-algorithm name directory
  local file="$1" algo="$2" sub="$3" name="$4" out="$5/pgp/$1.asc" home fpr
  # A short path: gpg-agent's socket lives in it.
  home="$(mktemp -d /tmp/vbgpg.XXXXXX)"
  local gpg=(gpg --homedir "$home" --batch --quiet --pinentry-mode loopback --passphrase "")
  "${gpg[@]}" --quick-gen-key "$name <$file@bench.example>" "$algo" sign,cert never 2>/dev/null
  fpr="$("${gpg[@]}" --with-colons --list-keys | awk -F: '/^fpr/ {print $10; exit}')"
  "${gpg[@]}" --quick-add-key "$fpr" "$sub" encr never 2>/dev/null
  "${gpg[@]}" --armor --export --export-options export-minimal "$fpr" >"$out.tmp"
  mv "$out.tmp" "$out"
  gpgconf --homedir "$home" --kill gpg-agent 2>/dev/null || true
  rm -rf "$home"
}
export -f pgp_key
{
  for n in 01 02 03 04 05 06 07 08 09 10; do
    echo "rsa-$n rsa3072 rsa3072 Bench-RSA-$n"
    echo "ed-$n ed25519 cv25519 Bench-Ed25519-$n"
  done
  echo "typical ed25519 cv25519 Typical-User"
} | xargs -P "$jobs" -L1 bash -c 'pgp_key "$2" "$3" "$4" "$5" "$1"' _ "$dir" || true

count="$(find "$dir/pgp" -name '*.asc' | wc -l)"
if [ "$count" -ne 21 ]; then
  echo "bench: gpg made $count of 21 keys" >&2
  exit 1
fi
touch "$dir/complete"
