// The reader of the server's XML configuration file ("morval.config").
//
// The file's /MORVAL/Subscriptions element carries the attribute Enabled
// and one child element per setting. The reader keeps no state: each call
// parses the file afresh (platform/xml_document.h: no network, no DTD
// loading, no entity expansion) and selects each setting with an XPath
// query, in this order, each with its default for a missing or empty node:
//
//   @Enabled             "yes" in any case, else kApiNotEnabled
//   MaxSubscribers       10        decimal, as decimal_long.h reads it
//   MaxRecordFields      100       decimal
//   Timeout              60        decimal, minutes
//   CacheFileSize        2048      decimal
//   CacheFilePath        ""        the text, at most 259 bytes
//   StopQueuingFileSize  2097152   decimal, second version only
//
// Texts are UTF-8 on Linux, the system's narrow encoding and what file
// names are made of, so the text of the document is used as it stands;
// node texts are trimmed of white space at both ends. No ranges are
// checked: set-up applies its own rules.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result_codes.h"

namespace krel {

// The settings' defaults, for a missing or empty node.
inline constexpr int32_t kConfigDefaultMaxSubscribers = 10;
inline constexpr int32_t kConfigDefaultMaxRecordFields = 100;
inline constexpr int32_t kConfigDefaultTimeout = 60;
inline constexpr int32_t kConfigDefaultCacheFileSize = 2048;
inline constexpr int32_t kConfigDefaultStopQueuingFileSize = 0x200000;

enum class ConfigReaderVersion {
  // Refuses a document with a document type declaration.
  kFirst,
  // Loads a document with a document type declaration; reads the
  // stop-queuing size too.
  kSecond,
};

// Where a read puts its settings: the caller's variables.
struct ConfigOutputs {
  int32_t* max_subscribers;
  int32_t* max_record_fields;
  int32_t* timeout;
  int32_t* cache_file_size;
  // The caller's buffer; at most 260 bytes are written (the text and its
  // NUL), what the region header can store.
  char* cache_file_path;
  // Read by the second version only.
  int32_t* stop_queuing_file_size;
};

// Reads `config_file` into `out`. 0; kApiNotEnabled (nothing written);
// kConfigLoadFailed when the file is missing, unreadable, not a regular
// file, larger than 16 MiB, not well-formed, or (first version) declares a
// document type (nothing written); kLongConversionFailed for a numeric
// setting with no number in 32 bits at its start; kErrorFilenameTooLong
// (206) for a cache folder of 260 bytes or more; E_UNEXPECTED when a query
// or an allocation fails after the document was made; E_OUTOFMEMORY when
// it cannot be made; E_INVALIDARG for a null argument (nothing written).
// A failure while reading the settings leaves the outputs stored before it
// with their new values and the failing one and all later ones untouched.
ResultCode ReadMorvalConfig(const char* config_file, ConfigReaderVersion version,
                            const ConfigOutputs& out);

// As ReadMorvalConfig, over a document already in memory (the bytes of a
// file, as stored): no file is opened, so a caller that holds untrusted
// bytes (a fuzz target, say) can read them without a path. kConfigLoadFailed
// for what the file version refuses as not well-formed or too large.
ResultCode ReadMorvalConfigBytes(std::string_view document, ConfigReaderVersion version,
                                 const ConfigOutputs& out);

}  // namespace krel
