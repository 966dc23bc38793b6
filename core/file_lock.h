// Exclusive advisory locks (flock) on temporary files that are being filled. A writer holds
// the lock on its temporary file for as long as it writes it; a removal of leftovers takes the
// lock before it removes a file, so it never takes one a live writer in this or another
// process holds. The lock goes with the process, so a killed writer's file is free to go.
#pragma once

#include <string>

namespace ostak {

// Takes the exclusive lock on the file `fd` just created at `host_path` (waiting for it) and
// checks that the path still names that file: a removal of leftovers may come between the
// create and the lock. True when the lock is held on the file the path names.
bool LockCreatedFile(int fd, const std::string& host_path);

// Removes the regular file `name` in the folder `dir_fd` (AT_FDCWD or a folder's descriptor)
// when no one holds its lock. The lock is taken on the file itself, so a file put in its place
// meanwhile is not removed. 0 when removed; EWOULDBLOCK when a writer holds it; EINVAL when it is
// not a regular file (a link is not followed); else the errno of the failure (ENOENT: none).
int RemoveFileIfUnlocked(int dir_fd, const char* name);

}  // namespace ostak
