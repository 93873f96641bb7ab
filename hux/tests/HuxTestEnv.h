// Points the store and the runtime directory at a fresh temporary directory,
// once per test process, before the transport's global state exists.
#pragma once

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace hux::test {

inline const std::string& HuxTestDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/hux-test-XXXXXX";
        std::string d = mkdtemp(tmpl);
        setenv("PYX_RUNTIME_DIR", d.c_str(), 1);
        setenv("PYX_REGISTRY", (d + "/registry.db").c_str(), 1);
        return d;
    }();
    return dir;
}

}  // namespace hux::test
