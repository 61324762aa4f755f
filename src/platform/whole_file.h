// Reading a small file whole, by a path a caller gave.
//
// Contract: ReadWholeFile reads the regular file at `path` into memory and
// never waits for a writer: a FIFO, device, socket or folder under the name
// is refused without being opened (the name is looked at first, then what
// was opened is checked to be that same regular file before anything is
// read; the open is non-blocking and takes no controlling terminal). A symbolic link is followed, as a path given by the
// program's own user may well be one; the name is a path, never a URL, and
// the bytes come back exactly as stored (nothing is decompressed).
#pragma once

#include <cstddef>
#include <string>

namespace krel::platform {

// What ReadWholeFile reports besides errno values.
inline constexpr int kNotARegularFile = -1;
inline constexpr int kFileTooLarge = -2;

// Reads all of `path` into *bytes (replacing what it held). 0 on success;
// kNotARegularFile; kFileTooLarge when the file holds more than max_bytes;
// else the errno of the failed open or read (*bytes is then unspecified).
int ReadWholeFile(const char* path, size_t max_bytes, std::string* bytes);

}  // namespace krel::platform
