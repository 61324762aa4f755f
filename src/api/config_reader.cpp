// Reading the configuration file: the queries, their defaults and
// conversions, in the order the outputs are stored.
#include "api/config_reader.h"

#include <cstring>
#include <memory>
#include <string>

#include "api/decimal_long.h"
#include "platform/win_errors.h"
#include "platform/xml_document.h"
#include "region/region_layout.h"

namespace krel {
namespace {

using platform::XmlDocument;

constexpr char kBasePath[] = "/MORVAL/Subscriptions";

// A query failed or ran out of memory after the document was made.
struct QueryFailed {};

// The text of the node under the base path that `suffix` names; false when
// there is no such node.
bool NodeText(const XmlDocument& document, const char* suffix, std::string* text) {
  const std::string query = std::string(kBasePath) + suffix;
  switch (document.SelectSingleNodeText(query.c_str(), text)) {
    case XmlDocument::Select::kFound: return true;
    case XmlDocument::Select::kNoNode: return false;
    case XmlDocument::Select::kFailed: break;
  }
  throw QueryFailed{};
}

// "yes" in any ASCII case. Only ASCII letters are lowered, whatever the
// locale, so no other text can turn into "yes".
bool SaysYes(const std::string& text) {
  if (text.size() != 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "yes"[i]) return false;
  }
  return true;
}

// One numeric setting into *out: its number, or `fallback` for a missing
// or empty node. kLongConversionFailed, with *out untouched, for a text
// that has no number in 32 bits at its start.
ResultCode ReadNumber(const XmlDocument& document, const char* suffix, int32_t fallback,
                      int32_t* out) {
  std::string text;
  if (!NodeText(document, suffix, &text) || text.empty()) {
    *out = fallback;
    return kOk;
  }
  const std::optional<int32_t> number = ParseDecimalLong(text);
  if (!number) return kLongConversionFailed;
  *out = *number;
  return kOk;
}

// The cache folder into the caller's buffer: "" for a missing node. A text
// that the region header could not store is refused rather than cut, since
// a cut path names another folder; the buffer is then untouched.
ResultCode ReadCacheFolder(const XmlDocument& document, char* out) {
  std::string text;
  if (!NodeText(document, "/CacheFilePath", &text)) text.clear();
  if (text.size() >= kCachedLocationSize) return platform::kErrorFilenameTooLong;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return kOk;
}

ResultCode ReadSettings(const XmlDocument& document, ConfigReaderVersion version,
                        const ConfigOutputs& out) {
  std::string enabled;
  if (!NodeText(document, "/@Enabled", &enabled) || !SaysYes(enabled)) return kApiNotEnabled;
  const struct {
    const char* suffix;
    int32_t fallback;
    int32_t* out;
  } numbers[] = {
      {"/MaxSubscribers", kConfigDefaultMaxSubscribers, out.max_subscribers},
      {"/MaxRecordFields", kConfigDefaultMaxRecordFields, out.max_record_fields},
      {"/Timeout", kConfigDefaultTimeout, out.timeout},
      {"/CacheFileSize", kConfigDefaultCacheFileSize, out.cache_file_size},
  };
  for (const auto& n : numbers) {
    if (const ResultCode r = ReadNumber(document, n.suffix, n.fallback, n.out); r != kOk) return r;
  }
  if (const ResultCode r = ReadCacheFolder(document, out.cache_file_path); r != kOk) return r;
  if (version == ConfigReaderVersion::kSecond) {
    return ReadNumber(document, "/StopQueuingFileSize", kConfigDefaultStopQueuingFileSize,
                      out.stop_queuing_file_size);
  }
  return kOk;
}

// The document's source: a path to load or bytes to parse.
struct Source {
  const char* path;
  std::string_view bytes;
};

ResultCode Read(const Source& source, ConfigReaderVersion version, const ConfigOutputs& out) {
  const bool second = version == ConfigReaderVersion::kSecond;
  if (out.max_subscribers == nullptr || out.max_record_fields == nullptr ||
      out.timeout == nullptr || out.cache_file_size == nullptr ||
      out.cache_file_path == nullptr || (second && out.stop_queuing_file_size == nullptr)) {
    return kE_INVALIDARG;
  }
  std::unique_ptr<XmlDocument> document = XmlDocument::Create();
  if (document == nullptr) return kE_OUTOFMEMORY;
  // From here on every failure that is not the file's own, an allocation
  // included, is E_UNEXPECTED.
  try {
    const XmlDocument::Dtd dtd = second ? XmlDocument::Dtd::kAllow : XmlDocument::Dtd::kProhibit;
    const XmlDocument::Parsed parsed = source.path != nullptr ? document->Load(source.path, dtd)
                                                              : document->Parse(source.bytes, dtd);
    if (parsed == XmlDocument::Parsed::kNoMemory) return kE_UNEXPECTED;
    if (parsed == XmlDocument::Parsed::kRefused) return kConfigLoadFailed;
    return ReadSettings(*document, version, out);
  } catch (...) {
    return kE_UNEXPECTED;
  }
}

}  // namespace

ResultCode ReadMorvalConfig(const char* config_file, ConfigReaderVersion version,
                            const ConfigOutputs& out) {
  if (config_file == nullptr) return kE_INVALIDARG;
  return Read(Source{config_file, {}}, version, out);
}

ResultCode ReadMorvalConfigBytes(std::string_view document, ConfigReaderVersion version,
                                 const ConfigOutputs& out) {
  return Read(Source{nullptr, document}, version, out);
}

}  // namespace krel
