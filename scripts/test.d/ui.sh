#!/usr/bin/env bash
# The web interface's tests: unit tests, then the built page in Chromium and the
# contract check against the backend's command table from this build.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "$here" && realpath -m "${1:-build}")"
bash "$here/scripts/setup.d/ui.sh"
export TOVIMAR_BUILD_DIR="$build"
cd "$here/ui"
npm test
mkdir -p "$build/ui-test-results"
cp -f test-results/*.png "$build/ui-test-results/" 2>/dev/null || true
