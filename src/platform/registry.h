// Read-only registry keys of HKEY_LOCAL_MACHINE, kept in an INI file.
//
// The file is $KREL_REGISTRY_FILE (default /etc/krelium/registry.ini). A
// section header "[SOFTWARE\Vendor\Product]" names a key path with
// backslashes; key paths and value names match case-insensitively (ASCII).
// Below a header, "Name=data" lines are the key's values: the name is the
// text before the first '=' with surrounding blanks removed, the data is
// everything after it up to the end of the line, not trimmed (only the CR of
// a CRLF line end goes). Lines whose first non-blank character is ';' or '#'
// are comments; blanks around a header and inside its brackets are ignored.
// When a name appears twice in a key, the first line counts, and a key whose
// header appears twice holds the values of both.
//
// Opening a key costs one stat of the file: the parsed file is kept in
// memory and parsed again only when its device, inode, size, modification
// or status-change time (to the nanosecond) changed, so a change is seen at
// the next open. Because file time stamps advance in coarse ticks, a file
// read within a few milliseconds of its last change is parsed again at the
// next open too, until it has been read once after a quiet spell. A missing
// or unreadable file holds no keys. Lines before the first header and lines
// without '=' belong to no value.
#pragma once

#include <cstdint>
#include <memory>

namespace krel::platform {

inline constexpr const char kRegistryFileVariable[] = "KREL_REGISTRY_FILE";
inline constexpr const char kDefaultRegistryFile[] = "/etc/krelium/registry.ini";

struct RegistryImage;
struct RegistrySection;

// An open key. Reads see the file as it was when the key was opened.
// How many times this process has read and parsed the file: a test hook.
uint64_t RegistryParseCount();

class RegistryKey {
 public:
  RegistryKey();
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Opens key `keyPath` for reading. Returns 0, or kErrorFileNotFound when
  // the file or the key does not exist or the file cannot be read.
  int32_t Open(const char* keyPath);

  // Copies the data of value `valueName` and a NUL into `data`. On entry
  // *length is the size of `data` in bytes; on return it is the size the
  // data needs with its NUL. Returns 0; kErrorFileNotFound when there is no
  // such value; kErrorMoreData when the data does not fit (nothing is
  // written then); kErrorInvalidHandle when the key is not open;
  // kErrorInvalidParameter without `length`. With `data` null only the size
  // is reported (result 0).
  int32_t QueryValue(const char* valueName, char* data, uint32_t* length) const;

  // Closes the key; closing a closed key does nothing.
  void Close();

 private:
  // the parsed file the key belongs to, kept alive while the key is open
  std::shared_ptr<const RegistryImage> image_;
  // the key's values inside image_, or nullptr when not open
  const RegistrySection* section_ = nullptr;
};

}  // namespace krel::platform
