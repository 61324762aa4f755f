// Where `krelsub save FILE` puts things.
//
// The library writes the image only to "$TALVEN_GROUP_FOLDER_NAME/
// Subscriptions/KrelSubscription.dat". The tool points that variable at a
// private folder it makes next to FILE, so that the finished image can be
// renamed onto FILE within one file system, and nothing under FILE's own
// folder is written but that folder and FILE.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace krelsub {

struct SaveTarget {
  // FILE's folder as given ("." when FILE names none).
  std::string folder;
  // FILE's last component.
  std::string name;
};

// Splits FILE at its last '/'. Nothing for an empty FILE or one whose last
// component is empty, "." or "..": those name folders, not files.
std::optional<SaveTarget> SplitSaveTarget(std::string_view file);

// The mkdtemp template of the private folder in `folder`.
std::string PrivateFolderTemplate(const std::string& folder);
// The library's file name of an image saved with TALVEN_GROUP_FOLDER_NAME
// set to `private_folder`.
std::string LibrarySavedFile(const std::string& private_folder);
// The folder that file name is in, which the library does not make.
std::string LibrarySavedFolder(const std::string& private_folder);
// Whether the library takes that file name: it builds it in 256 bytes and
// saves nothing, with success, when the name is longer than 255
// characters.
bool LibraryTakesSavedFile(const std::string& private_folder);

}  // namespace krelsub
