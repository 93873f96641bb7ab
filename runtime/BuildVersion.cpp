/*
 * Builds the version text from PYX_RELEASE and PYX_BUILD, defaulting to "1.0" and "1".
 */
#include "runtime/BuildVersion.h"

#ifndef PYX_RELEASE
#define PYX_RELEASE "1.0"
#endif
#ifndef PYX_BUILD
#define PYX_BUILD "1"
#endif

const char* PyxBuildVersion() {
    // The adjacent literals join at compile time, giving for example "PYX Release 1.0, Build 1".
    return "PYX Release " PYX_RELEASE ", Build " PYX_BUILD;
}
