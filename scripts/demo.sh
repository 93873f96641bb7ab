#!/usr/bin/env bash
# The main job: installs what is missing, builds the release tree and runs the
# demo in a temporary directory (its own store, runtime directory and logs).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/release.sh
BUILD=${BUILD_DIR:-build/release}
DEMO_DIR=$(mktemp -d /tmp/pyx-demo.XXXXXX)
export PYX_RUNTIME_DIR="$DEMO_DIR/run" PYX_REGISTRY="$DEMO_DIR/registry.db"
mkdir -p "$PYX_RUNTIME_DIR" "$DEMO_DIR/root"
echo "Demo directory: $DEMO_DIR"
if [ -x testing/demo/run-demo.sh ]; then
  exec testing/demo/run-demo.sh "$BUILD" "$DEMO_DIR"
fi
PEERS="$BUILD/testing/peers"
DIALER="$BUILD/dialer/dialer"
REGTOOL="$BUILD/tools/regtool"
if [ ! -x "$DIALER" ] || [ ! -x "$PEERS/nmsim" ] || [ ! -x "$REGTOOL" ]; then
  echo "The dialer, the node-manager simulator or the store tool is not built."
  exit 1
fi

INSTANCE=demo
KEY="Software\\Quorvex Systems, Inc.\\PYX\\$INSTANCE\\Dialer"
STATUS_SECTION="/dev/shm/pyx.$INSTANCE-Dialer-QMDialer_SIP"
ARGS=(Dialer CLEAN SIMPLEX A "$DEMO_DIR/root" 1 "PYX\\$INSTANCE\\Dialer")
trap 'rm -f "$STATUS_SECTION"' EXIT

echo
echo "== 1. The store: the dialer's required values, seeded with the store tool"
sed "s/\\\\inst1\\\\/\\\\$INSTANCE\\\\/" dialer/tests/data/dialer-store.reg > "$DEMO_DIR/seed.reg"
"$REGTOOL" import "$DEMO_DIR/seed.reg"
"$REGTOOL" get "$KEY" | grep '^"' | head -6 | sed 's/^/     /'
echo "     ... ($(grep -c '^"' "$DEMO_DIR/seed.reg") values)"

echo
echo "== 2. The node manager starts the dialer, pings it, reads its status line,"
echo "      and shuts it down"
"$PEERS/nmsim" --timeout 20000 \
  --wait-output "Dialer starting" --step 1=2 --step 10=12 --pause 3000 --step 4=5 \
  --show-output -- "$DIALER" "${ARGS[@]}" > "$DEMO_DIR/run1.txt" &
NMSIM=$!
for _ in $(seq 1 50); do
  [ -s "$STATUS_SECTION" ] && break
  sleep 0.1
done
sleep 1.5
echo "   Status line the dialer publishes (the process status title):"
echo "   $(tr -d '\0' < "$STATUS_SECTION" 2>/dev/null || echo '(none yet)')"
wait "$NMSIM" && RC=0 || RC=$?
grep -E '^(nmsim|->)' "$DEMO_DIR/run1.txt"
echo "   What the dialer logged:"
grep -E '\((DLRNODE|DMAIN|CML|CFGLB|DDisp)\)|Exiting process|Process exiting' "$DEMO_DIR/run1.txt" | sed 's/^/     /'
echo "   Defaults the dialer wrote back to the store (a few):"
for v in HBInterval HBTimeout CPAMaxTimeAnalysis RTPPortRangeStart PersonalCallbackDN; do
  printf '     %-20s %s\n' "$v" "$("$REGTOOL" get "$KEY" "$v")"
done
[ "$RC" = 0 ] || { echo "demo step 2 FAILED"; exit 1; }

echo
echo "== 3. A running dialer sees a changed value on its next tick (clamped)"
"$PEERS/nmsim" --timeout 20000 --wait-output "Dialer starting" --pause 3500 --step 4=5 \
  -- "$DIALER" "${ARGS[@]}" > "$DEMO_DIR/run2.txt" &
NMSIM=$!
sleep 1.2
"$REGTOOL" set "$KEY" HBInterval dword 90
echo "   HBInterval set to 90 in the store while the dialer runs"
wait "$NMSIM" && RC=0 || RC=$?
printf '   the dialer clamped it and wrote it back: %s\n' "$("$REGTOOL" get "$KEY" HBInterval)"
[ "$RC" = 0 ] || { echo "demo step 3 FAILED"; exit 1; }

echo
echo "== 4. Maintenance mode: granted once, a second request rejected; the dialer"
echo "      winds down by itself and exits with NM_EXIT_CODE_REQUEST_SHUTDOWN"
"$PEERS/nmsim" --timeout 20000 --expect-exit 100008 \
  --wait-output "Dialer starting" --step 10=12 --step 9=13 --step 9=12 --wait-exit \
  --show-output -- "$DIALER" "${ARGS[@]}" > "$DEMO_DIR/run3.txt" && RC=0 || RC=$?
grep -E '^(nmsim|->)' "$DEMO_DIR/run3.txt"
grep -E 'Maintenance|maintenance|NM_EXIT_CODE' "$DEMO_DIR/run3.txt" | grep -v '^nmsim' | sed 's/^/     /'
[ "$RC" = 0 ] || { echo "demo step 4 FAILED"; exit 1; }

echo
echo "== 5. The campaign manager (cmsim) answers the dialer's registration with its"
echo "      configuration: dialer settings, skill groups, the port map in pieces,"
echo "      active dialers, callbacks and activation"
CMSIM="$PEERS/cmsim"
if [ -x "$CMSIM" ]; then
  # Every trace bit of the dialer, so the configuration's lines show.
  cat > "$DEMO_DIR/trace.reg" <<REG
PYXREG 1
[Software\\Quorvex Systems, Inc.\\PYX\\$INSTANCE\\Dialer\\OVL\\CurrentVersion\\Library\\Processes\\dialer]
"OVLTraceMask"=dword:000000ff
REG
  "$REGTOOL" import "$DEMO_DIR/trace.reg"
  "$CMSIM" --instance 1 --sides A --ports 450 --groups 2 --records 0 --seconds 9 \
    > "$DEMO_DIR/cmsim.txt" 2>&1 &
  CMSIM_PID=$!
  sleep 0.5
  "$PEERS/nmsim" --timeout 20000 --wait-output "Dialer starting" --pause 5000 --step 4=5 \
    --show-output -- "$DIALER" "${ARGS[@]}" > "$DEMO_DIR/run4.txt" && RC=0 || RC=$?
  wait "$CMSIM_PID" || true
  echo "   What the campaign manager received from the dialer:"
  grep -E '^cmsim: side' "$DEMO_DIR/cmsim.txt" | sort | uniq -c | sed 's/^/     /'
  echo "   What the dialer logged about its configuration:"
  grep -E 'Registering with Campaign Manager|HUX connection established|\((CML|CFGLB)\)[[:space:]](Received|ProcessDialer\(\): Config|ProcessSkillGroups\(\): Skill|ProcessCallback|ERROR)' \
    "$DEMO_DIR/run4.txt" | sed 's/^/     /' | head -20
  [ "$RC" = 0 ] || { echo "demo step 5 FAILED"; exit 1; }
else
  echo "   (the campaign-manager simulator is not built)"
fi

echo
echo "What the dialer cannot do yet: there is no distributor, no dialing modes"
echo "and no pacing monitor, and the CTI client has only its connection, so once"
echo "configured the dialer still dials nobody. The SIP user agent and the"
echo "media-routing manager are built but not driven by dialing logic; the status"
echo "line shows them down ([CTI-U], [MR-X], [SIP-U]). Start-up, the status line,"
echo "the registry configuration and its change watch, the campaign-manager link"
echo "with registration and configuration, clean shut-down and maintenance exit"
echo "are what runs so far."
