// The desktop trash (freedesktop.org trash layout): a file moved there can be
// restored by the desktop's file manager. Used for DeleteOptions doAllowUndo.
#pragma once

#include <string>

namespace kv {

// $XDG_DATA_HOME/Trash, else ~/.local/share/Trash.
std::string TrashFolder();

// Moves the file at path into the trash without asking: the file goes to
// Trash/files under its own name (NAME.2, NAME.3 ... when taken) and
// Trash/info gets NAME.trashinfo with the original path and the deletion
// time. A file on another file system is copied there and then removed.
// False (errno set) when it could not be moved; the file is then still
// where it was.
bool MoveToTrash(const std::string& path);

}  // namespace kv
