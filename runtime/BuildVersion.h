// The release and build text of this build, shown by usage text and logged
// at node start-up.
#pragma once

const char* PyxBuildVersion();
