/*
 * Creates or opens the shared file and maps it; both ways end in Map, which takes over the
 * descriptor. Any failure gives a null pointer. The destructor unmaps the view but leaves the file
 * in place.
 */
#include "demo_words.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krelsub {

std::unique_ptr<DemoWords> DemoWords::Map(int fd) {
  void* view = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // A mapping outlives its descriptor, so this closes it on success and failure alike; callers
  // must not close it again.
  close(fd);
  if (view == MAP_FAILED) return nullptr;
  return std::unique_ptr<DemoWords>(new DemoWords(static_cast<Layout*>(view)));
}

std::unique_ptr<DemoWords> DemoWords::Create(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // A new file reads as zeros: no wake yet, not stopped.
  if (ftruncate(fd, sizeof(Layout)) != 0) {
    close(fd);
    return nullptr;
  }
  return Map(fd);
}

std::unique_ptr<DemoWords> DemoWords::Open(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  // Access to a mapped page beyond the file's end raises SIGBUS, so a file not yet grown by Create
  // is refused.
  if (fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(sizeof(Layout))) {
    close(fd);
    return nullptr;
  }
  return Map(fd);
}

DemoWords::~DemoWords() { munmap(words_, sizeof(Layout)); }

}  // namespace krelsub
