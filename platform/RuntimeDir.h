// Where the stand-ins for named kernel objects live. A Windows object name
// maps to a file name by one rule: drop a leading "Global\" or "Local\",
// turn every other '\' into '_', and cut names that do not fit, suffixing
// them with a short hash of the whole name so distinct names stay distinct.
#pragma once

#include <string>
#include <string_view>

// $PYX_RUNTIME_DIR, default /run/pyx (read on every call, so tests can
// point it at a temporary directory).
std::string RuntimeDir();

// The mapped object name, at most maxLength bytes.
std::string MapObjectName(std::string_view windowsName, size_t maxLength = 255);

// Paths of the objects of one name. Pipes are Unix sockets, so their whole
// path is kept within sun_path.
std::string PipePath(std::string_view windowsName);   // <dir>/pipe/NAME
std::string EventPath(std::string_view windowsName);  // <dir>/event/NAME
std::string LockPath(std::string_view windowsName);   // <dir>/lock/NAME
std::string ShmName(std::string_view windowsName);    // /pyx.NAME

// Creates the directory and its parents as needed; true when it exists.
bool EnsureDirectory(const std::string& path, unsigned mode = 0750);
