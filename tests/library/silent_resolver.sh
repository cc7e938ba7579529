#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command (the Windows tests under Wine) in a network and a mount
# namespace of its own, where every name is asked of a name server on
# 127.0.0.1 that takes each query and answers none (silent_name_server.py):
# nothing leaves the machine. The command finds in ZELMAIL_TEST_QUERY_SEEN
# the file, as Windows names it, that appears once a query has come in.
# Root only; exits 77 (skipped) where no namespace can be had.
# Usage: silent_resolver.sh COMMAND...
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "a namespace of its own needs root"; exit 77; }
  unshare --net --mount true 2>/dev/null || { echo "no network and mount namespace to be had here"; exit 77; }
  exec unshare --net --mount /bin/sh "$here/silent_resolver.sh" --inside "$@"
fi
shift
mount --make-rprivate /
ip link set lo up
dir=$(mktemp -d)
server=
trap '[ -z "$server" ] || kill "$server"; rm -rf "$dir"' EXIT
# 10 s of the resolver's own tries: far past the bound the test holds
# MAIL_Done to, and still short, since Wine ends a process only once its
# threads are back from the system's resolver.
printf 'nameserver 127.0.0.1\noptions timeout:5 attempts:2\n' >"$dir/resolv.conf"
printf '# no names here: every one goes to the name server\n' >"$dir/hosts"
printf 'hosts: dns\n' >"$dir/nsswitch.conf"
for f in resolv.conf hosts nsswitch.conf; do mount --bind "$dir/$f" "/etc/$f"; done
/usr/bin/python3 "$here/silent_name_server.py" "$dir" &
server=$!
tries=0
while [ ! -e "$dir/ready" ]; do
  tries=$((tries + 1))
  [ "$tries" -le 300 ] || { echo "the name server did not start"; exit 1; }
  sleep 0.1
done
code=0
ZELMAIL_TEST_QUERY_SEEN="Z:$(printf '%s' "$dir/seen" | tr / '\\')" "$@" || code=$?
exit "$code"
