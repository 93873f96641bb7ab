#!/usr/bin/env bash
# The main job: installs what is missing, builds the release tree and runs one
# campaign through the dialer in its simulated world, in a temporary directory
# of its own (store, runtime directory and logs).
#
# The dialer runs under the node-manager simulator; the campaign-manager, CTI
# server and media-routing simulators and SIPp as the gateway answer it, each
# on a port found free at start. The campaign has three skill groups
# (predictive with simulated agents, preview, IVR); the gateway answers by
# the dialled number's last digit (live voice; its own verdict after the
# answer: live voice, answering machine, low energy, piano tone; busy; no
# answer; a failure status with a Q.850 cause, one of ten by the digit
# before the last).
#
# Exit status: 0 when every record came back exactly once, no process died,
# no port stayed busy and the dialer logged no event without a text in the
# message table ("FormatMessage for message ID" lines); non-zero otherwise.
#
#   DEMO_SECONDS   the longest wait for every record (150)
#   DEMO_RECORDS   records per group: predictive preview IVR ("60 30 30")
set -euo pipefail
cd "$(dirname "$0")/.."
PYX_STAGES= ./scripts/release.sh
BUILD=$(realpath "${BUILD_DIR:-build/release}")
ROADRUN="$BUILD/testing/peers/roadrun"
DIALER="$BUILD/dialer/dialer"
if [ ! -x "$ROADRUN" ] || [ ! -x "$DIALER" ]; then
  echo "The dialer or the whole-road runner is not built."
  exit 1
fi
command -v sipp >/dev/null || { echo "SIPp (sip-tester) is not installed."; exit 1; }

DEMO_DIR=$(mktemp -d /tmp/pyx-demo.XXXXXX)
export PYX_RUNTIME_DIR="$DEMO_DIR/run" PYX_REGISTRY="$DEMO_DIR/registry.db"
mkdir -p "$PYX_RUNTIME_DIR"
read -r PREDICTIVE PREVIEW IVR <<<"${DEMO_RECORDS:-60 30 30}"
echo "Demo directory: $DEMO_DIR (the dialer's log is dialer.log there)"
echo

# The runner and its children stay inside this bound even if this script is
# killed before they end; the runner stops every peer it started by its pid.
RC=0
timeout --kill-after=10 $((${DEMO_SECONDS:-150} + 60)) "$ROADRUN" --dialer "$DIALER" \
  --workdir "$DEMO_DIR" --predictive "$PREDICTIVE" --preview "$PREVIEW" --ivr "$IVR" \
  --seconds "${DEMO_SECONDS:-150}" || RC=$?

echo
if [ "$RC" = 0 ]; then
  echo "Every record came back exactly once; every peer and the dialer ended cleanly."
else
  echo "The demo FAILED (status $RC): see the lines above and $DEMO_DIR/dialer.log."
fi
exit "$RC"
