#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the built tree into a scratch prefix and checks what a consumer
# sees: exactly the five exports, the SONAME, the man pages, and a program
# built against the installed library both through find_package(ZELMail)
# and pkg-config.
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name libZELMail.so.1 | head -1)
[ -n "$lib" ] || { echo "libZELMail.so.1 not installed"; exit 1; }

exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
expected="MAIL_Done MAIL_Init MAIL_InitMAPI MAIL_InitSMTP MAIL_SendPlainMailQueued "
[ "$exports" = "$expected" ] || { echo "exports: '$exports', want '$expected'"; exit 1; }
objdump -p "$lib" | grep -q 'SONAME *libZELMail.so.1' || { echo "no SONAME libZELMail.so.1"; exit 1; }
for page in man1/zelmail-send.1 man5/zelmail.conf.5; do
  [ -f "$prefix/share/man/$page" ] || { echo "$page not installed"; exit 1; }
done

cat > "$work/consumer.c" <<'C'
#include <zelmail.h>
int main(void) { return MAIL_SendPlainMailQueued("a@example.org", 0, 0, 0); }
C

# pkg-config, with the absolute paths it must carry.
export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name zelmail.pc | head -1)")
grep -q "^libdir=/" "$PKG_CONFIG_PATH/zelmail.pc" || { echo "zelmail.pc has no absolute libdir"; exit 1; }
cc "$work/consumer.c" -o "$work/with-pkg-config" $(pkg-config --cflags --libs zelmail)
LD_LIBRARY_PATH=$(dirname "$lib") "$work/with-pkg-config"

# find_package(ZELMail).
cmake -S "$(dirname "$0")/consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCONSUMER_SOURCE="$work/consumer.c" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
"$work/cmake-consumer/consumer"
echo "1 passed, 0 failed"
