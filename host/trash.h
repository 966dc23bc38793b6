// The freedesktop.org trash, where "delete with undo" sends files: the home trash
// ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash) holds files/NAME and info/NAME.trashinfo
// with the original path and the deletion date; a file on another file system goes to the
// trash at the top of its own mount ($topdir/.Trash-$uid), since it cannot be renamed across.
#pragma once

#include <string>

namespace ostak::host {

// The home trash folder; empty when neither XDG_DATA_HOME nor a home folder is known.
std::string HomeTrashDirectory();

// Moves the file, directory or link at the absolute host path into the trash under a name not
// yet used there ("a.mp3", "a.2.mp3", ...). *trashed_path (optional) receives where it went.
// false with the last error set when the path is missing or cannot be moved.
bool MoveToTrash(const std::string& host_path, std::string* trashed_path = nullptr);

}  // namespace ostak::host
