// The exported readers of the XML configuration file. Neither needs the
// region or the manager.
#include "KrelSubAPI.h"
#include "api/config_reader.h"
#include "api/export_frame.h"

using namespace krel;

// Packs the caller's pointers into a ConfigOutputs and has ReadMorvalConfig fill them, inside a
// frame that neither takes a handle nor attaches. Settings are stored one by one, so a failure can
// leave earlier outputs changed: a Timeout of "abc" fails after maxSubscribers and maxRecordFields
// are set.
extern "C" KREL_API int32_t X_ReadMORVALConfig(const char* configFile, int32_t* maxSubscribers,
                                               int32_t* maxRecordFields, int32_t* timeout,
                                               int32_t* cacheFileSize, char* cacheFilePath) {
  // The null last member is accepted because only kSecond requires it. cacheFilePath comes without
  // a length and needs room for 260 bytes.
  const ConfigOutputs out{maxSubscribers, maxRecordFields, timeout, cacheFileSize, cacheFilePath,
                          nullptr};
  return RunExport(
      "X_ReadMORVALConfig",
      [&] { return ReadMorvalConfig(configFile, ConfigReaderVersion::kFirst, out); },
      "X_ReadMORVALConfig - ");
}

extern "C" KREL_API int32_t X_ReadMORVALConfigV2(const char* configFile, int32_t* maxSubscribers,
                                                 int32_t* maxRecordFields, int32_t* timeout,
                                                 int32_t* cacheFileSize, char* cacheFilePath,
                                                 int32_t* stopQueuingFileSize) {
  const ConfigOutputs out{maxSubscribers, maxRecordFields, timeout, cacheFileSize, cacheFilePath,
                          stopQueuingFileSize};
  // Any failure is traced with this text before the Leaving line.
  return RunExport(
      "X_ReadMORVALConfigV2",
      [&] { return ReadMorvalConfig(configFile, ConfigReaderVersion::kSecond, out); },
      "X_ReadMORVALConfigV2 - ");
}
