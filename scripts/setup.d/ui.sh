#!/usr/bin/env bash
# The web interface's packages: `npm ci` from the committed lock file, again only
# when node_modules is missing or the lock file changed since the last install.
set -euo pipefail
ui="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../ui" && pwd)"
stamp="$ui/node_modules/.tovimar-lock.sha256"
want="$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)"
if [ -d "$ui/node_modules" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
echo "setup: npm ci in ui/"
(cd "$ui" && npm ci --no-audit --no-fund)
echo "$want" >"$stamp"
