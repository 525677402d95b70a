// Debugger output (OutputDebugStringW, the trace lines) caught for the life
// of the object, from every thread of the process.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace zt {

class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::u16string> Lines();
    // Whether a line contains `part` (UTF-8).
    bool Has(const std::string& part);
    // The error lines, one per line of the text, for failure messages.
    std::string Errors();
    void Clear();

private:
    std::mutex mu_;
    std::vector<std::u16string> lines_;
};

}  // namespace zt
