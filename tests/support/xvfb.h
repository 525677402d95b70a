// A virtual X display of a test's own (Xvfb) for the life of the object,
// for the tests that show the GTK front end's real windows.
#pragma once

#include <string>
#include <sys/types.h>

namespace zt {

class VirtualDisplay {
public:
    VirtualDisplay() = default;
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Starts `program` (found on PATH when it names no folder) and waits
    // until it is ready; then DISPLAY names it, and NO_AT_BRIDGE keeps the
    // test's windows off the accessibility bus. The server goes with the
    // test however the test ends.
    bool Start(const char* program = "Xvfb");
    // Ends the server; a second call does nothing.
    void Stop();
    // The display's name, ":N", once started.
    const std::string& Name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace zt
