// GetCommandLineW: the process's arguments as one Windows command line,
// quoted so that CommandLineToArgvW gives them back unchanged.
#include "win32/shell.h"
#include "win32/strings.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One argument quoted by the Windows rules: blanks and tabs need quotes, a
// quote is escaped, and backslashes are doubled where they come before a
// quote (or before the closing quote).
std::u16string Quote(const std::u16string& arg) {
    if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string::npos) return arg;
    std::u16string out = u"\"";
    size_t backslashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, u'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, u'\\');
    out.push_back(u'"');
    return out;
}

// The program name is read up to the next quote, without escapes.
std::u16string QuoteProgram(const std::u16string& name) {
    if (!name.empty() && name.find_first_of(u" \t") == std::u16string::npos) return name;
    return u"\"" + name + u"\"";
}

std::vector<std::string> ProcessArguments() {
    std::vector<std::string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == 0) {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < all.size()) args.push_back(all.substr(start));
    return args;
}

}  // namespace

LPWSTR GetCommandLineW() {
    static std::u16string line;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::vector<std::string> args = ProcessArguments();
        for (size_t i = 0; i < args.size(); ++i) {
            if (i) line.push_back(u' ');
            line += i == 0 ? QuoteProgram(Utf8ToUtf16(args[i])) : Quote(Utf8ToUtf16(args[i]));
        }
    });
    return line.data();
}
