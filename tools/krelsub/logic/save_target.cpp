#include "logic/save_target.h"

namespace krelsub {
namespace {

// Hidden, and named after the tool, so that one left by a killed save is
// recognised; mkdtemp fills the X's.
constexpr std::string_view kPrivateFolderName = ".krelsub-save.XXXXXX";
// Longest file name the library saves to.
constexpr size_t kLibraryPathLimit = 255;

std::string Joined(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace

std::optional<SaveTarget> SplitSaveTarget(std::string_view file) {
  const size_t slash = file.rfind('/');
  SaveTarget target;
  if (slash == std::string_view::npos) {
    target.folder = ".";
    target.name = std::string(file);
  } else {
    target.folder = slash == 0 ? "/" : std::string(file.substr(0, slash));
    target.name = std::string(file.substr(slash + 1));
  }
  if (target.name.empty() || target.name == "." || target.name == "..") return std::nullopt;
  return target;
}

std::string PrivateFolderTemplate(const std::string& folder) {
  return Joined(folder, kPrivateFolderName);
}

std::string LibrarySavedFolder(const std::string& private_folder) {
  return Joined(private_folder, "Subscriptions");
}

std::string LibrarySavedFile(const std::string& private_folder) {
  return Joined(LibrarySavedFolder(private_folder), "KrelSubscription.dat");
}

bool LibraryTakesSavedFile(const std::string& private_folder) {
  // The library joins with a '/' of its own even after a trailing one.
  return private_folder.size() + std::string_view("/Subscriptions/KrelSubscription.dat").size() <=
         kLibraryPathLimit;
}

}  // namespace krelsub
