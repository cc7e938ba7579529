#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages `cpack -G DEB` made in DIR, as a system gets them:
# lintian finds no error in them; each holds its own files; unpacked into a
# scratch root they give a C consumer, built against that root through
# pkg-config and through find_package(ZELMail), a library that sends a
# mail through the packaged MAPI provider to a stand-in sendmail, and so
# does the packaged zelmail-send.
# Usage: tests/package/check-debs.sh DIR
set -euo pipefail
dir=$1
debs=()
for p in libzelmail1 libzelmail-dev zelmail-tools; do
  deb=$(ls "$dir/${p}_"*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || { echo "no $p package in $dir"; exit 1; }
  debs+=("$deb")
done
fail() { echo "$*"; exit 1; }
# lintian at its strictest finds nothing, but for two notes on the
# compiled code that come and go with any change to it (so an override in
# the package would as often be unused): spelling-error-in-binary, bytes of
# machine code that read as a misspelt word; hardening-no-fortify-functions,
# a binary built with _FORTIFY_SOURCE whose memory calls all have sizes
# known only at run time, which have no checked variant.
report=$(lintian -I -E --pedantic --fail-on error,warning,info,pedantic,experimental \
  --suppress-tags spelling-error-in-binary,hardening-no-fortify-functions \
  --tag-display-limit 0 "${debs[@]}" 2>&1) || fail "lintian: $report"
grep -v "^running with root privileges" <<<"$report" || true

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
multiarch=$(cc -print-multiarch)
lib=usr/lib/$multiarch

# Which package holds what, and what each needs.
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||'; }
holds() {
  local deb=$1
  shift
  for f in "$@"; do contents "$deb" | grep -qx "$f" || fail "$(basename "$deb") lacks $f"; done
}
holds "${debs[0]}" "$lib/libZELMail.so.1" "$lib/zelmail/libzelmapi-sendmail.so"
holds "${debs[1]}" usr/include/zelmail.h "$lib/libZELMail.so" "$lib/pkgconfig/zelmail.pc" \
  "$lib/cmake/ZELMail/ZELMailConfig.cmake"
holds "${debs[0]}" usr/share/man/man5/zelmail.conf.5.gz usr/share/doc/libzelmail1/examples/zelmail.conf
holds "${debs[2]}" usr/bin/zelmail-send usr/share/man/man1/zelmail-send.1.gz
! contents "${debs[0]}" | grep -qx "$lib/libZELMail.so" || fail "libzelmail1 holds the .so link"
version=$(dpkg-deb -f "${debs[0]}" Version)
dpkg-deb -f "${debs[0]}" Depends | grep -q "libc6" || fail "libzelmail1 does not depend on libc6"
for deb in "${debs[1]}" "${debs[2]}"; do
  dpkg-deb -f "$deb" Depends | grep -qF "libzelmail1 (= $version)" ||
    fail "$(basename "$deb") does not depend on libzelmail1 (= $version)"
done

# What Debian's conventions ask of the control files: dpkg's trigger runs
# ldconfig, so there are no maintainer scripts; the library has a symbols
# file; the library and -dev can be installed for several architectures.
for deb in "${debs[@]}"; do
  dpkg-deb -f "$deb" Homepage | grep -q . || fail "$(basename "$deb") has no Homepage"
  for script in preinst postinst prerm postrm; do
    ! dpkg-deb --info "$deb" "$script" >/dev/null 2>&1 || fail "$(basename "$deb") has a $script"
  done
done
for deb in "${debs[0]}" "${debs[1]}"; do
  [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb") is not Multi-Arch: same"
done
dpkg-deb --info "${debs[0]}" symbols | grep -q "^ MAIL_SendPlainMailQueued@Base" ||
  fail "libzelmail1 has no symbols file"
dpkg-deb -f "${debs[0]}" Suggests | grep -q "mail-transport-agent" ||
  fail "libzelmail1 does not suggest a mail transport agent"

root=$work/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
provider=$root/$lib/zelmail/libzelmapi-sendmail.so
export LD_LIBRARY_PATH=$root/$lib

# The stand-in sendmail keeps its arguments and the mail, then tells the
# consumer through a FIFO when there is one.
cat > "$work/sendmail" <<'SH'
#!/bin/sh
printf '%s\n' "$@" > "$ZEL_MAIL.args"
cat > "$ZEL_MAIL.tmp" && mv "$ZEL_MAIL.tmp" "$ZEL_MAIL"
if [ -p "${ZEL_FIFO:-}" ]; then echo > "$ZEL_FIFO"; fi
SH
chmod +x "$work/sendmail"
export ZELMAPI_SENDMAIL=$work/sendmail

cat > "$work/consumer.c" <<'C'
/* Sends one mail through the MAPI provider argv[1], waits for the word on
 * the FIFO argv[2] that it was handed over, and stops the library. */
#include <stdio.h>
#include <zelmail.h>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  if (MAIL_Init(0) != 1 || MAIL_InitMAPI(argv[1], "", "") != 1) return 3;
  MAIL_SendPlainMailQueued("ann@example.org", "", "from the packages", "Through the provider.\n");
  FILE *word = fopen(argv[2], "r");
  if (word == NULL || fgetc(word) == EOF) return 4;
  fclose(word);
  MAIL_Done();
  return 0;
}
C

check_mail() {
  local what=$1 subject=$2
  grep -qx -- "ann@example.org" "$ZEL_MAIL.args" || fail "$what: sendmail got $(cat "$ZEL_MAIL.args")"
  grep -q "^Subject: $subject" "$ZEL_MAIL" || fail "$what: no subject in $(cat "$ZEL_MAIL")"
  rm -f "$ZEL_MAIL" "$ZEL_MAIL.args"
}

run_consumer() {
  local what=$1 program=$2
  export ZEL_MAIL=$work/mail ZEL_FIFO=$work/fifo
  rm -f "$ZEL_FIFO" && mkfifo "$ZEL_FIFO"
  timeout 120 "$program" "$provider" "$ZEL_FIFO" || fail "$what: the consumer failed ($?)"
  check_mail "$what" "from the packages"
  unset ZEL_FIFO
}

# pkg-config, with the scratch root as its sysroot.
pc="env PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/$lib/pkgconfig pkg-config"
cc -Wall -Wextra -Werror "$work/consumer.c" -o "$work/with-pkg-config" $($pc --cflags --libs zelmail)
run_consumer pkg-config "$work/with-pkg-config"

# find_package(ZELMail), its paths relative to where the package lies.
cmake -S "$(dirname "$0")/consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCONSUMER_SOURCE="$work/consumer.c" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
run_consumer find_package "$work/cmake-consumer/consumer"

# The packaged zelmail-send returns once the mail is handed over.
export ZEL_MAIL=$work/mail
echo "Through zelmail-send." | timeout 120 "$root/usr/bin/zelmail-send" --library "$root/$lib/libZELMail.so.1" \
  --mapi "$provider" --to ann@example.org --subject "from zelmail-send" ||
  fail "zelmail-send failed"
check_mail zelmail-send "from zelmail-send"
echo "packages: lintian clean of errors, contents and consumers good"
