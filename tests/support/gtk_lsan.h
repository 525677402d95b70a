// GTK and the libraries under it keep caches for the life of the process;
// they are not leaks of ours. Included by exactly one file of a test
// program that shows GTK windows.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2\nleak:libgobject-2\nleak:libfontconfig\n"
           "leak:libpango\nleak:libcairo\nleak:libX11\nleak:libgio-2\nleak:libharfbuzz\nleak:libatk\n"
           "leak:libdbus-1\n";
}
