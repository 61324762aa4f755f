/*
 * Reads the server's arguments into options that start from built-in defaults, and lays a
 * configuration file's limits under them. Parsing must come first: it records in given which
 * limits a flag set, and the merge uses those marks to leave such limits alone. Both hold a limit
 * to the same range, and neither hands out a half-filled result when a value is refused.
 */
#include "logic/server_options.h"

#include <cstring>

#include "logic/arg_list.h"
#include "logic/number_text.h"

namespace krelsub {

std::optional<ServerOptions> ParseServerOptions(int argc, const char* const* argv,
                                                std::string* error) {
  ServerOptions o;
  GivenLimits& given = o.given;
  SetupLimits& limits = o.limits;
  bool have_run_seconds = false;
  ArgList args(argc, argv);
  // Whether the option just read was this one, so that `given` says so.
  const auto took = [&](bool read, bool* flag) {
    // The flag is only ever set here, so a later option that does not match cannot clear it.
    if (read) *flag = true;
    return read;
  };
  while (args.More()) {
    // This option and the next three are not among the limits a file can give, so they leave no
    // mark in given.
    if (args.Number("--sweep", 0, UINT32_MAX, &o.sweep_seconds)) continue;
    if (args.Number("--rate", 0, kMaxServerRate, &o.rate)) continue;
    if (args.Number("--wake", 1, kMaxServerWakeMs, &o.wake_ms)) continue;
    if (args.Text("--config", 4095, &o.config_file)) continue;
    if (took(args.Number("--subscribers", 1, kMaxServerSubscribers, &limits.subscribers),
             &given.subscribers)) {
      continue;
    }
    if (took(args.Number("--pairs", 1, UINT32_MAX, &limits.pairs), &given.pairs)) continue;
    if (took(args.Number("--timeout", 1, INT32_MAX, &limits.timeout), &given.timeout)) continue;
    if (took(args.Number("--cache-size", kMinCacheSize, UINT32_MAX, &limits.cache_size),
             &given.cache_size)) {
      continue;
    }
    if (took(args.Text("--cache-folder", kMaxCacheFolderBytes, &limits.cache_folder),
             &given.cache_folder)) {
      continue;
    }
    if (took(args.Number("--stop-queuing", 1, UINT32_MAX, &limits.stop_queuing),
             &given.stop_queuing)) {
      continue;
    }
    // Once SECONDS has been read, a second plain number falls through to Unexpected().
    if (!have_run_seconds && args.Word("SECONDS", 0, UINT32_MAX, &o.run_seconds)) {
      have_run_seconds = true;
      continue;
    }
    args.Unexpected();
  }
  // Errors are looked at once, after the loop, and o is dropped as a whole if there was one.
  if (args.failed()) {
    if (error != nullptr) *error = args.error();
    return std::nullopt;
  }
  return o;
}

namespace {

// Empty when `value` of the file's `name` lies in min..max.
std::string CheckRange(const std::string& file, const char* name, int64_t value, uint32_t min,
                       uint32_t max) {
  // The unsigned bounds widen to signed 64 bits here, so -1 compares as less than 1 instead of as
  // 4,294,967,295.
  if (value >= min && value <= max) return {};
  return file + ": " + name + " is " + std::to_string(value) + "; the server takes " +
         Grouped(min) + " to " + Grouped(max);
}

}  // namespace

std::string MergeConfigLimits(const ConfigValues& from_file, const std::string& file,
                              ServerOptions* options) {
  // Changes go to this copy, which the table's target pointers refer to; *options stays as it was
  // until every check has passed.
  SetupLimits merged = options->limits;
  const GivenLimits& given = options->given;
  struct Number {
    bool given;
    const char* name;
    int32_t from_file;
    uint32_t min;
    uint32_t max;
    uint32_t* target;
  };
  const Number numbers[] = {
      {given.subscribers, "MaxSubscribers", from_file.max_subscribers, 1, kMaxServerSubscribers,
       &merged.subscribers},
      {given.pairs, "MaxRecordFields", from_file.max_record_fields, 1, UINT32_MAX,
       &merged.pairs},
      {given.timeout, "Timeout", from_file.timeout_minutes, 1, INT32_MAX, &merged.timeout},
      {given.cache_size, "CacheFileSize", from_file.cache_file_size, kMinCacheSize, UINT32_MAX,
       &merged.cache_size},
      {given.stop_queuing, "StopQueuingFileSize", from_file.stop_queuing_file_size, 1,
       UINT32_MAX, &merged.stop_queuing},
  };
  for (const Number& n : numbers) {
    // A limit given by a flag skips the check as well: a file's Timeout of -1 is not refused
    // beside --timeout 30.
    if (n.given) continue;
    if (std::string problem = CheckRange(file, n.name, n.from_file, n.min, n.max);
        !problem.empty()) {
      return problem;
    }
    *n.target = static_cast<uint32_t>(n.from_file);
  }
  if (!given.cache_folder) {
    // The length counts bytes: 259 pass, 260 are refused.
    if (from_file.cache_folder.size() > kMaxCacheFolderBytes) {
      return file + ": CacheFilePath is " + Grouped(from_file.cache_folder.size()) +
             " bytes long; the region keeps at most " + Grouped(kMaxCacheFolderBytes);
    }
    merged.cache_folder = from_file.cache_folder;
  }
  options->limits = merged;
  return {};
}

}  // namespace krelsub
