// Names compared the way Windows compares file, key, printer and port names:
// without regard to case, by the same case tables as lstrcmpiW. The one place
// of the platform that decides what "the same name" means.
#pragma once

#include <string>

namespace zplat {

// The name in one case, for keys of maps and sets of names.
std::u16string FoldCase(const std::u16string& s);
bool EqualNoCase(const std::u16string& a, const std::u16string& b);
bool StartsWithNoCase(const std::u16string& s, const std::u16string& prefix);
bool EndsWithNoCase(const std::u16string& s, const std::u16string& suffix);

}  // namespace zplat
