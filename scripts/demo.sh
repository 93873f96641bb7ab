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
SRC=$PWD
PEERS="$(realpath "$BUILD")/testing/peers"
DIALER="$(realpath "$BUILD")/dialer/dialer"
REGTOOL="$(realpath "$BUILD")/tools/regtool"
if [ ! -x "$DIALER" ] || [ ! -x "$PEERS/nmsim" ] || [ ! -x "$REGTOOL" ]; then
  echo "The dialer, the node-manager simulator or the store tool is not built."
  exit 1
fi
# The dialer writes its packet captures to its current directory.
cd "$DEMO_DIR"

INSTANCE=demo
# An instance number whose campaign-manager ports (40032 + 40n and 41036 + 40n,
# TCP and UDP) nobody holds, and a free media-routing port, so the demo never
# meets the peers of a test run or of another demo on this machine.
read -r INSTANCE_NUMBER MR_PORT < <(python3 -c '
import os, socket
def free(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
        finally:
            s.close()
    return True
n = 525 + os.getpid() % 88
for _ in range(88):
    if free(40032 + 40 * n) and free(41036 + 40 * n):
        break
    n = 525 + (n - 525 + 7) % 88
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(n, s.getsockname()[1])')
KEY="Software\\Quorvex Systems, Inc.\\PYX\\$INSTANCE\\Dialer"
STATUS_SECTION="/dev/shm/pyx.$INSTANCE-Dialer-QMDialer_SIP"
ARGS=(Dialer CLEAN SIMPLEX A "$DEMO_DIR/root" 1 "PYX\\$INSTANCE\\Dialer")
BG_PIDS=()
cleanup() {
  # Only the peers this script started, by their process ids.
  for pid in "${BG_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -f "$STATUS_SECTION"
}
trap cleanup EXIT

echo
echo "== 1. The store: the dialer's required values, seeded with the store tool"
sed -e "s/\\\\inst1\\\\/\\\\$INSTANCE\\\\/" \
  -e "s/^\"InstanceNumber\"=dword:00000001/\"InstanceNumber\"=dword:$(printf '%08x' "$INSTANCE_NUMBER")/" \
  -e "s/^\"MRPort\"=dword:00009c40/\"MRPort\"=dword:$(printf '%08x' "$MR_PORT")/" \
  "$SRC"/dialer/tests/data/dialer-store.reg > "$DEMO_DIR/seed.reg"
echo "     instance number $INSTANCE_NUMBER (campaign manager on port $((40032 + 40 * INSTANCE_NUMBER))), media routing on port $MR_PORT"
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
  "$CMSIM" --instance "$INSTANCE_NUMBER" --sides A --ports 450 --groups 2 --records 0 --seconds 9 \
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
echo "== 6. The dialer in its simulated world: SIPp plays the SIP gateway and"
echo "      answers the heartbeat OPTIONS, ctisim plays the CTI server; once"
echo "      configured by cmsim, the dialer starts its SIP server, opens its"
echo "      CTI sessions and keeps them under heartbeat"
CTISIM="$PEERS/ctisim"
if [ -x "$CMSIM" ] && [ -x "$CTISIM" ] && command -v sipp >/dev/null; then
  # Two free loopback UDP ports: the gateway's and the dialer's own SIP port.
  read -r GW_PORT DIALER_SIP_PORT < <(python3 -c '
import socket
s = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
  SIPP_DIR="$DEMO_DIR/sipp"
  mkdir -p "$SIPP_DIR"
  SCENARIO="$SRC/testing/peers/sipp/uas_options_200.xml"
  # A bounded lifetime even if this script is killed before its trap runs.
  (cd "$SIPP_DIR" && exec timeout 60 sipp -sf "$SCENARIO" -i 127.0.0.1 -p "$GW_PORT" -t u1 \
    -nostdin -trace_msg -trace_stat -stf "$SIPP_DIR/stats.csv" \
    > "$SIPP_DIR/stdout.log" 2>&1) &
  SIPP_PID=$!
  BG_PIDS+=("$SIPP_PID")
  timeout 60 "$CTISIM" --seconds 40 > "$DEMO_DIR/ctisim.txt" 2>&1 &
  CTISIM_PID=$!
  BG_PIDS+=("$CTISIM_PID")
  for _ in $(seq 1 50); do
    grep -q '^ctisim: side A on port' "$DEMO_DIR/ctisim.txt" 2>/dev/null && break
    sleep 0.1
  done
  read -r CTI_PORT_A CTI_PORT_B < <(sed -n 's/^ctisim: side A on port \([0-9]*\), side B on port \([0-9]*\).*/\1 \2/p' \
    "$DEMO_DIR/ctisim.txt")
  echo "   SIPp answers on 127.0.0.1:$GW_PORT (UDP); ctisim listens on ports $CTI_PORT_A (A)"
  echo "   and $CTI_PORT_B (B); the dialer's SIP port is $DIALER_SIP_PORT (base + instance $INSTANCE_NUMBER)"
  # The dialer's own SIP port is the base plus the instance number.
  cat > "$DEMO_DIR/world.reg" <<REG
PYXREG 1
[Software\\Quorvex Systems, Inc.\\PYX\\$INSTANCE\\Dialer]
"SIPServerAddress"="127.0.0.1"
"SIPServerPortNumber"=dword:$(printf '%08x' "$GW_PORT")
"SIPDialerPortBaseNumber"=dword:$(printf '%08x' $((DIALER_SIP_PORT - INSTANCE_NUMBER)))
"SIPServerTransportType"=dword:00000001
"EnableHeartBeat"=dword:00000001
"HBInterval"=dword:00000005
"HBTimeout"=dword:0000012c
"HBNumTries"=dword:00000001
"CTIServerA"="127.0.0.1"
"CTIServerPortA"=dword:$(printf '%08x' "$CTI_PORT_A")
"CTIServerB"="127.0.0.1"
"CTIServerPortB"=dword:$(printf '%08x' "$CTI_PORT_B")
[Software\\Quorvex Systems, Inc.\\PYX\\$INSTANCE\\Dialer\\OVL\\CurrentVersion\\Library\\Processes\\dialer]
"OVLUserData"=hex:0b,00
REG
  "$REGTOOL" import "$DEMO_DIR/world.reg"
  "$CMSIM" --instance "$INSTANCE_NUMBER" --sides A --ports 10 --groups 1 --records 0 --seconds 16 \
    > "$DEMO_DIR/cmsim2.txt" 2>&1 &
  CMSIM_PID=$!
  BG_PIDS+=("$CMSIM_PID")
  sleep 0.5
  "$PEERS/nmsim" --timeout 30000 --wait-output "Dialer starting" --pause 11000 --step 4=5 \
    --show-output -- "$DIALER" "${ARGS[@]}" > "$DEMO_DIR/run5.txt" &
  NMSIM=$!
  sleep 10
  LINE=$(tr -d '\0' < "$STATUS_SECTION" 2>/dev/null || echo '(none)')
  echo "   Status line after about 10 s:"
  echo "   $LINE"
  wait "$NMSIM" && RC=0 || RC=$?
  grep -E '^nmsim' "$DEMO_DIR/run5.txt" | tail -2 | sed 's/^/   /'
  echo "   What the dialer logged (SIP server start, heartbeat, status, CTI sessions and"
  echo "   their heartbeats, stop):"
  grep -E '\(SIPRDR\)[[:space:]]Initialize|start timer|call throttle timer|CreateProcess succeeded|HandleKeepAlive|\(SipOOD\)|Dialer status change: NEW|Socket open on server|CTI OpenRequest|Connected to CTI Server|\(FAILOVER\)|session connection was closed|Closed CTI connections|\(SipServer\)[[:space:]](Closing|Stopped)|Exiting process|Process exiting' \
    "$DEMO_DIR/run5.txt" | sed 's/^/     /'
  case "$LINE" in
    *"[SIP-A]"*) ;;
    *) echo "   NOTE: the SIP side did not show as up ([SIP-A]) on the status line." ;;
  esac
  case "$LINE" in
    *"[CTI-(Active:Side"*"-Act]"*) ;;
    *) echo "   NOTE: the status line does not show an active CTI side ([CTI-(Active:SideA,...)-Act])." ;;
  esac
  sleep 0.5
  kill "$SIPP_PID" 2>/dev/null || true
  wait "$SIPP_PID" 2>/dev/null || true
  kill "$CTISIM_PID" 2>/dev/null || true
  wait "$CTISIM_PID" 2>/dev/null || true
  kill "$CMSIM_PID" 2>/dev/null || true
  wait "$CMSIM_PID" 2>/dev/null || true
  BG_PIDS=()
  OPTIONS_SEEN=$(cat "$SIPP_DIR"/*_messages.log 2>/dev/null | grep -c '^OPTIONS sip:' || true)
  ANSWERED=$(cat "$SIPP_DIR"/*_messages.log 2>/dev/null | grep -c '^SIP/2.0 200 OK' || true)
  echo "   What SIPp received: $OPTIONS_SEEN OPTIONS request(s); it answered $ANSWERED with 200 OK."
  echo "   The first one:"
  grep -m1 -A7 '^OPTIONS sip:' "$SIPP_DIR"/*_messages.log 2>/dev/null | sed 's/^/     /' || true
  echo "   What ctisim reports:"
  sed 's/^/     /' "$DEMO_DIR/ctisim.txt" | head -12
  LEFT=""
  for pid in "$SIPP_PID" "$CTISIM_PID" "$CMSIM_PID"; do
    kill -0 "$pid" 2>/dev/null && LEFT="$LEFT $pid"
  done
  if [ -n "$LEFT" ]; then echo "   peer processes still running:$LEFT"; else echo "   No SIPp, ctisim or cmsim process left."; fi
  [ "$RC" = 0 ] || { echo "demo step 6 FAILED"; exit 1; }
else
  echo "   (cmsim, ctisim or sipp is missing)"
fi

echo
echo "What the dialer cannot do yet: there is no distributor, no dialing modes"
echo "and no pacing monitor, so once configured the dialer still dials nobody."
echo "Its SIP server starts on the port map and keeps the gateway heartbeat, and"
echo "its CTI client opens sessions to both CTI server sides, which the failover"
echo "monitor keeps under heartbeat and the status line shows as active and"
echo "standby, but nothing drives calls through them; the media-routing manager"
echo "is built but not driven either."
echo "Start-up, the status line, the registry configuration and its change"
echo "watch, the campaign-manager link with registration and configuration, the"
echo "SIP server with its heartbeat, the CTI sessions with their failover"
echo "monitor, clean shut-down and maintenance exit are what runs so far."
