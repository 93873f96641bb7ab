#include "platform/ExitCodes.h"
