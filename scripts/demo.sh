#!/usr/bin/env bash
# The main job: installs what is missing, builds the release tree and runs the
# demo in a temporary directory (its own store, runtime directory and logs).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/release.sh
BUILD=${BUILD_DIR:-build/release}
DEMO_DIR=$(mktemp -d /tmp/pyx-demo.XXXXXX)
export PYX_RUNTIME_DIR="$DEMO_DIR/run" PYX_REGISTRY="$DEMO_DIR/registry.db"
mkdir -p "$PYX_RUNTIME_DIR"
echo "Demo directory: $DEMO_DIR"
if [ -x testing/demo/run-demo.sh ]; then
  exec testing/demo/run-demo.sh "$BUILD" "$DEMO_DIR"
fi
echo "The dialer process is not built yet: the release tree builds the libraries,"
echo "tools and benchmarks that exist so far, and there is no simulated world to run."
ls "$BUILD"/tools 2>/dev/null || true
