// The dialer process: one node object, run by the node framework.
#include "cticlient/CTIClientFactories.h"
#include "dialer/base/DialerComponents.h"
#include "dialer/node/CDialerNode.h"
#include "dialer/node/CFailover.h"
#include "hux/OVLServer.h"

namespace {
CDialerNode g_dialerNode;
}

int main(int argc, char** argv) {
    // Monitors follow the process over its event-stream pipe from the start.
    OVLServerInstall();
    // Called, not left to a static initializer the linker may drop.
    CTIClientRegisterFactories();
    // The failover monitor watches the CTI client's sides, so only a dialer
    // with the client makes one.
    GetDialerComponents().createFailover.store(&CreateFailoverMonitor);
    return NodeManagerMain(argc, argv);
}
