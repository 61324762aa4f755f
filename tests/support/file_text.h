// Whole files and folder listings, for tests that look at what was
// written.
#pragma once

#include <string>
#include <vector>

namespace krel::test {

// The bytes of the file at `path`; empty when it cannot be read.
std::string FileText(const std::string& path);
// Replaces the file's contents with `bytes`, making it when missing.
void WriteFile(const std::string& path, const std::string& bytes);
// The names of the entries in `folder`, sorted. A folder that cannot be
// listed throws, so that a test never takes it for an empty one.
std::vector<std::string> FolderEntries(const std::string& folder);

}  // namespace krel::test
