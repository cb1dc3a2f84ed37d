#!/usr/bin/env bash
# What a user would script out of standard tools for the trust that
# `vellum verify` gives: one curl for the same four answers, ssh-keygen for
# the keyset's and the checkpoint's signatures, gpg for the OpenPGP keys
# (it checks no log entry). bench/run.sh times it beside vellum.
#
#   bench/peer.sh URL HANDLE DIR     (DIR: a scratch directory)
set -euo pipefail

url="$1" handle="$2" dir="$3"
cd "$dir"

curl -sS --fail -o keyset.json "$url/v1/users/$handle/keyset" -o log.json "$url/v1/users/$handle/log" \
  -o checkpoint.json "$url/v1/log/checkpoint" -o profile.json "$url/v1/users/$handle"

jq -r .payload_b64 keyset.json | base64 -d >payload
jq -j .signature keyset.json >payload.sig
printf '%s %s\n' "$handle" "$(jq -r .identity_key payload)" >identity.allowed
ssh-keygen -Y verify -f identity.allowed -I "$handle" -n vellum-keyset -s payload.sig <payload >/dev/null

jq -j .body checkpoint.json >checkpoint
jq -j .signature checkpoint.json >checkpoint.sig
printf 'service %s\n' "$(jq -r .service_key checkpoint.json)" >service.allowed
ssh-keygen -Y verify -f service.allowed -I service -n vellum-checkpoint -s checkpoint.sig <checkpoint >/dev/null

jq -r '(.pgp_keys // [])[].public_key' payload | gpg --batch --no-options --show-keys >/dev/null
