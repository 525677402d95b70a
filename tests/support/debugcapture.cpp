#include "debugcapture.h"

#include "win32/strings.h"
#include "zplat/hooks.h"

namespace zt {

DebugCapture::DebugCapture() {
    zplat::SetDebugOutputHook([this](const std::u16string& line) {
        std::lock_guard<std::mutex> g(mu_);
        lines_.push_back(line);
    });
}

DebugCapture::~DebugCapture() { zplat::SetDebugOutputHook(nullptr); }

std::vector<std::u16string> DebugCapture::Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

bool DebugCapture::Has(const std::string& part) {
    for (const auto& l : Lines())
        if (Utf16ToUtf8(l).find(part) != std::string::npos) return true;
    return false;
}

std::string DebugCapture::Errors() {
    std::string all;
    for (const auto& l : Lines()) {
        const std::string text = Utf16ToUtf8(l);
        if (text.find("ERROR") != std::string::npos) all += text + "\n";
    }
    return all;
}

void DebugCapture::Clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
}

}  // namespace zt
