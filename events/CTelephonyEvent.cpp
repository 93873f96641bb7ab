/*
 * Maps a call-progress result code to its name through the shared X-macro list, or to "UNKNOWN"
 * when the code is not listed.
 */
#include "events/CTelephonyEvent.h"

const char* ConnectionStateName(int32_t state) {
    switch (state) {
#define X(sym, code, name) \
    case code:             \
        return name;
#include "events/CallProgressResults.def"
#undef X
    }
    return "UNKNOWN";
}
