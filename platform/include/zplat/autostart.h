// The desktop session's autostart entries (XDG: a .desktop file in
// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart), so that a program
// the Windows side starts at logon through its "run" registry value also
// starts with a Linux desktop session. The entry runs the program with the
// current machine root.
#pragma once

#include "win32/types.h"

#include <string>
#include <vector>

namespace zplat {

// Real path of the entry named name ("name.desktop"); empty without a home.
std::string AutostartPath(const std::u16string& name);
// Writes (replaces) the entry: program is a Windows path, mapped to the real
// file; title is the entry's Name. False when it can't be written.
bool WriteAutostartEntry(const std::u16string& name, const std::u16string& title, const std::u16string& program,
                         const std::vector<std::u16string>& args);
// True when no entry is left (also when there was none).
bool RemoveAutostartEntry(const std::u16string& name);

}  // namespace zplat
