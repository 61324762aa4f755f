// Appending whole lines to a text file that is opened and closed each time.
//
// Contract: CreateFolder makes one folder level, with the sticky bit, and
// reports nothing (an existing folder is as good as a new one); AppendLine
// opens the file for appending, creating it (writable by its owner only,
// readable as the umask allows), writes the line with one write, closes
// the file, and says whether the line reached the file. Only a plain
// regular file is ever opened (platform/regular_file.h), and only one of
// this process's user is written: a name that holds a link, FIFO, another
// user's file or anything else loses the line. No descriptor stays open.
#pragma once

#include <cstddef>

namespace krel::platform {

// Creates folder `path` (its parent must exist). Failures are ignored: a
// folder that cannot be made shows up later as a file that cannot be opened.
void CreateFolder(const char* path);

// Appends `size` bytes of `line` to file `path`. When the file then holds
// more than `sizeCap` bytes it is emptied and the line is written again at
// its start, so that it stays the newest line of the file. False when the
// file could not be opened (or is not a plain regular file) or the line
// not written in full.
bool AppendLine(const char* path, const char* line, size_t size, size_t sizeCap);

}  // namespace krel::platform
