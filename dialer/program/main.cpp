// The dialer process: one node object, run by the node framework.
#include "dialer/CDialerNode.h"

namespace {
CDialerNode g_dialerNode;
}

int main(int argc, char** argv) {
    return NodeManagerMain(argc, argv);
}
