#!/usr/bin/env bash
# Usage: scripts/checksums.sh FOLDER [KEY]
# Writes FOLDER/SHA256SUMS, the SHA-256 of every file below FOLDER (by its
# path from FOLDER, in C order), as sha256sum -c reads it. With KEY (a gpg
# key's ID or fingerprint, whose secret key is in the keyring), signs it:
# FOLDER/SHA256SUMS.asc, a detached ASCII-armoured signature, checked at once
# as a user would check it:
#   gpg --verify SHA256SUMS.asc SHA256SUMS && sha256sum -c SHA256SUMS
# scripts/release.sh runs it over the release.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 FOLDER [KEY]" >&2
  exit 2
fi
folder=$1
key=${2:-}
[ -d "$folder" ] || { echo "checksums: no folder $folder" >&2; exit 2; }
if [ -n "$key" ]; then
  fingerprint=$(gpg --batch --with-colons --list-secret-keys "$key" 2>/dev/null </dev/null |
    awk -F: '$1 == "fpr" { print $10; exit }') || true
  [ -n "$fingerprint" ] || { echo "checksums: no secret key $key to sign with" >&2; exit 1; }
fi
cd "$folder"
rm -f SHA256SUMS SHA256SUMS.asc
files=$(find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ -n "$files" ] || { echo "checksums: no file in $folder" >&2; exit 1; }
printf '%s\n' "$files" | xargs -d '\n' sha256sum >SHA256SUMS.new
mv SHA256SUMS.new SHA256SUMS
if [ -n "$key" ]; then
  gpg --batch --yes --local-user "$fingerprint" --armor --detach-sign \
    --output SHA256SUMS.asc SHA256SUMS </dev/null
  # The signature is good, and it is that key's (VALIDSIG ends with the
  # primary key's fingerprint, whichever of its keys signed).
  signed=$(gpg --batch --status-fd 1 --verify SHA256SUMS.asc SHA256SUMS 2>/dev/null </dev/null |
    awk '$2 == "VALIDSIG" { print $NF }')
  [ "$signed" = "$fingerprint" ] ||
    { echo "checksums: SHA256SUMS.asc is not a good signature by $key" >&2; exit 1; }
fi
sha256sum --quiet -c SHA256SUMS
