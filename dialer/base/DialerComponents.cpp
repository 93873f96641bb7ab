/*
 * Hands out the one process-wide table of component pointers.
 */
#include "dialer/base/DialerComponents.h"

DialerComponents& GetDialerComponents() {
    static DialerComponents* components = new DialerComponents();  // outlives every thread
    return *components;
}
