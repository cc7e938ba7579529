#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What every copy of the source must hold: each source file's first comment
# names its license (SPDX-License-Identifier), and the man pages render
# without a warning from groff or man.
# Usage: tests/package/check-sources.sh SOURCE_DIR
set -euo pipefail
cd "$1"
status=0
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Sources are what git tracks, but the data: seeds, JSON, Markdown and
  # the texts the packages carry as they are.
  while IFS= read -r f; do
    head -n 4 "$f" | grep -q "SPDX-License-Identifier: MIT" || { echo "no SPDX line: $f"; status=1; }
  done < <(git ls-files | grep -vE '(^|/)corpus/|\.(md|json)$|^\.gitignore$|^LICENSE$|^cmake/debian/(copyright|symbols)$|^cmake/windows/README\.txt\.in$')
fi
for page in doc/*.[1-8]; do
  warnings=$( { groff -ww -z -man -Tutf8 "$page"; LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >/dev/null; } 2>&1)
  [ -z "$warnings" ] || { echo "$page: $warnings"; status=1; }
done
exit $status
