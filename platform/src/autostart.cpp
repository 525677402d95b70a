// XDG autostart entries beside the Windows start-up registry value.
#include "zplat/autostart.h"

#include "win32/strings.h"
#include "zplat/root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zplat {
namespace {

// An argument quoted by the desktop-entry rules when it needs quotes.
std::string DesktopQuote(const std::string& arg) {
    // A plain argument goes out bare. An empty one becomes "" so that it still counts as an
    // argument, and 50% becomes "50%%".
    if (!arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos) return arg;
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        // A single % would start a field code in an Exec line, so it is doubled.
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

std::string ConfigHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as if it were unset, and HOME is tried next; an empty
    // result means no usable directory.
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::string();
    return std::string(home) + "/.config";
}

// The name becomes a single file name, so separators and control characters are refused.
bool SafeName(const std::u16string& name) {
    if (name.empty()) return false;
    for (char16_t c : name)
        if (c == u'/' || c == u'\\' || c < 0x20) return false;
    return name != u"." && name != u"..";
}

}  // namespace

// Empty when there is no config directory or the name is refused; writing and removing both report
// that as failure.
std::string AutostartPath(const std::u16string& name) {
    const std::string base = ConfigHome();
    if (base.empty() || !SafeName(name)) return std::string();
    return base + "/autostart/" + Utf16ToUtf8(name) + ".desktop";
}

bool WriteAutostartEntry(const std::u16string& name, const std::u16string& title, const std::u16string& program,
                         const std::vector<std::u16string>& args) {
    const std::string path = AutostartPath(name);
    if (path.empty()) return false;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) return false;
    // The root travels in the command itself through env, so the login session need not set it.
    std::string exec = "env " + DesktopQuote("ZEP7K1_ROOT=" + RootDir()) + " " + DesktopQuote(MapPath(program));
    for (const std::u16string& a : args) exec += " " + DesktopQuote(Utf16ToUtf8(a));
    // Written beside the target, so that the rename stays within one file system and replaces an
    // old entry in one step.
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << "[Desktop Entry]\n"
            << "Type=Application\n"
            << "Name=" << Utf16ToUtf8(title) << "\n"
            << "Exec=" << exec << "\n"
            << "Terminal=false\n"
            << "NoDisplay=true\n";
        // Brings out write errors still held in the buffer before the old entry is replaced.
        out.flush();
        if (!out) {
            std::remove(temp.c_str());
            return false;
        }
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

bool RemoveAutostartEntry(const std::u16string& name) {
    const std::string path = AutostartPath(name);
    if (path.empty()) return false;
    std::error_code ec;
    // A missing file sets no error, so removing an absent entry succeeds.
    std::filesystem::remove(path, ec);
    return !ec;
}

}  // namespace zplat
