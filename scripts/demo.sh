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
# Until the dialer exists: the node framework under the node-manager simulator.
PEERS="$BUILD/testing/peers"
if [ ! -x "$PEERS/nmsim" ] || [ ! -x "$PEERS/testnode" ]; then
  echo "The dialer process is not built yet, and neither is the node-manager simulator."
  exit 0
fi
mkdir -p "$DEMO_DIR/root"
echo
echo "The dialer process is not built yet. What is built so far is the platform"
echo "underneath it; this demo shows its node framework: a test node started the"
echo "way the node manager starts the dialer, answering the node manager over its"
echo "pipe (ping, maintenance request and status, shut-down)."
echo
"$PEERS/nmsim" --expect-exit 200004 \
  --step 1=2 --step 10=12 --step 9=13 --step 10=13 \
  --console "maint_state 11" --console "echo /message maintenance-in-progress" \
  --step 9=12 --step 4=5 \
  --show-output \
  -- "$PEERS/testnode" DemoNode CLEAN SIMPLEX A "$DEMO_DIR/root" 1 'PYX\demo\TestNode'
echo
echo "That is all that runs so far: no campaign manager, CTI server, media-routing"
echo "peripheral or SIP gateway takes part yet, because the dialer core is not built."
