// Writing a finished job's stream to the user's --out PATH.
#pragma once

#include <string>

namespace zcli {

// Copies the file `from` to `to`. A regular file (or a path that does not
// exist yet) is replaced atomically: the data goes into a temporary file in
// the same folder, is flushed to the disk and renamed over the name, so a
// reader sees the old file or the whole new one and a failed write leaves
// the old file as it was. A device or a FIFO is written in place, never
// replaced by a file. A symbolic link is followed, and the rules apply to
// what it points to (the link stays); a link to nothing, a socket or a
// folder is refused. False with *error set ("cannot write 'PATH': why")
// when any write, the flush or the rename fails.
bool WriteOutFile(const std::string& from, const std::string& to, std::string* error);

}  // namespace zcli
