// Moving a file to the desktop trash (the freedesktop.org home trash), for
// the places where a component "moves to the recycle bin". Plain POSIX; the
// engine has no Qt to lean on.
#pragma once

#include <string>

namespace kv {

// Moves path into $XDG_DATA_HOME/Trash (default ~/.local/share/Trash) with
// the .trashinfo record the file managers need to restore it. A name already
// in the trash gets " (2)", " (3)" ... False when the file could not be
// trashed (no home, another file system, a write failure): the caller
// decides whether to delete it instead.
bool MoveToTrash(const std::string& path);

}  // namespace kv
