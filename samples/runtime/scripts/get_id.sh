#!/bin/sh
# Prints this machine's identity: the SHA-256 of its machine id as 64
# lower-case hex digits and a newline. Prints nothing and exits 1 when the
# machine has no readable machine id, so that the core uses its built-in
# identity. Never prompts.
set -u

for file in /etc/machine-id /var/lib/dbus/machine-id; do
  if [ -r "$file" ] && [ -s "$file" ]; then
    digest=$(sha256sum < "$file" 2>/dev/null) || exit 1
    digest=${digest%% *}
    [ ${#digest} -eq 64 ] || exit 1
    printf '%s\n' "$digest"
    exit 0
  fi
done
exit 1
