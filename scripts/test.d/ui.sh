#!/usr/bin/env bash
# The web interface's tests: unit tests, then the built page in Chromium and the
# contract check against the backend's command table from this build.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "$here" && realpath -m "${1:-build}")"
bash "$here/scripts/setup.d/ui.sh"
export TOVIMAR_BUILD_DIR="$build"
cd "$here/ui"
# What `npm test` runs (build, lint, tests), except that the build is skipped when
# the one the build folder's configure step made is still current: the command
# types are brought up to date from this build's command table first, so a table
# that changed since then makes the build (and its type check) run again.
node scripts/command-types.mjs
bash "$here/scripts/build-ui"
npm run lint --silent
npx vitest run
mkdir -p "$build/ui-test-results"
cp -f test-results/*.png "$build/ui-test-results/" 2>/dev/null || true
