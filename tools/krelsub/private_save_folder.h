// The private folder `krelsub save` lets the library write its image in.
//
// Made by mkdtemp next to FILE: a new name, mode 0700, so nothing planted
// beforehand (a file, a symbolic link) is used and nobody else can place
// anything in it while the save runs. It holds the "Subscriptions" folder
// the library expects. Everything in it is removed with it, on every path
// out of the command.
#pragma once

#include <string>

namespace krelsub {

class PrivateSaveFolder {
 public:
  PrivateSaveFolder() = default;
  // Remove() unless it has run.
  ~PrivateSaveFolder();
  PrivateSaveFolder(const PrivateSaveFolder&) = delete;
  PrivateSaveFolder& operator=(const PrivateSaveFolder&) = delete;

  // Makes the folder from the mkdtemp template `path_template` and its
  // "Subscriptions" folder. 0, or the errno of the failure (nothing is
  // left then).
  int Create(const std::string& path_template);
  // Removes the files the library left in "Subscriptions" (its image, or a
  // temporary file of a failed save), then both folders. False when
  // something stayed; the path is kept to be reported then.
  bool Remove();

  // The folder, empty before Create and after Remove succeeded.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace krelsub
