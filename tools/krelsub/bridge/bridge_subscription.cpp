/*
 * Opens or takes over a named subscription, brings its pairs in line with the wanted ones, and
 * then hands out queued values and change marks. Opening runs in a fixed order: get a handle,
 * match the pairs, fetch the wake-up descriptor, read the region's limits. The first step that
 * fails ends it with a code and a text. Afterwards every call works through the stored handle, and
 * buffers the library hands out are copied before they are given back.
 */
#include "bridge/bridge_subscription.h"

#include <sys/stat.h>

#include <cstdlib>
#include <unordered_set>

#include "KrelSubAPI.h"
#include "bridge/queue_stop_watch.h"

namespace krelsub::bridge {
namespace {

// The one reconnect result that leads to a new subscription; Open passes other nonzero codes to
// its caller.
constexpr int32_t kNoSuchSubscription = -2047;
constexpr int32_t kQueueEmpty = -2037;
constexpr int32_t kRequestAdd = 1;
constexpr int32_t kRequestRemove = 2;

// Makes the subscription hold exactly `pairs`. 0 or a result code.
int32_t MatchPairs(int32_t handle, const std::vector<demo::Pair>& pairs, std::string* what) {
  int32_t total = 0;
  // The first call passes no arrays and room for 0, just to learn the count; the second fills
  // arrays of that size.
  int32_t rc = X_GetSubscribedRecordAndFields(handle, nullptr, nullptr, 0, &total);
  if (rc != 0) {
    *what = "list the subscription's pairs";
    return rc;
  }
  std::vector<_IDANDFT> held(static_cast<size_t>(total));
  std::vector<int16_t> masks(static_cast<size_t>(total));
  rc = X_GetSubscribedRecordAndFields(handle, held.data(), masks.data(), total, &total);
  if (rc != 0) {
    *what = "list the subscription's pairs";
    return rc;
  }
  // Both sides are compared as aliases, so one number stands for a record and field. With 1:5 and
  // 1:6 held and 1:6 and 1:7 wanted, 1:5 is removed, 1:7 added and 1:6 left alone.
  std::unordered_set<uint64_t> wanted, have;
  for (const demo::Pair& p : pairs) wanted.insert(PairAlias(p.record, p.field));
  for (const _IDANDFT& p : held) {
    have.insert(PairAlias(p.RecordId, p.FieldTag));
    if (wanted.count(PairAlias(p.RecordId, p.FieldTag)) == 0) {
      int32_t result = 0;
      rc = X_UpdateSubscription(handle, p.RecordId, p.FieldTag, kRequestRemove, 0, &result);
      if (rc != 0) {
        *what = "remove a pair no longer bridged";
        return rc;
      }
    }
  }
  for (const demo::Pair& p : pairs) {
    if (have.count(PairAlias(p.record, p.field)) != 0) continue;
    int32_t result = 0;
    rc = X_UpdateSubscription(handle, p.record, p.field, kRequestAdd, 0, &result);
    // Two codes can report a failed add: the call's own and the one for the pair. Either stops the
    // matching.
    if (rc == 0) rc = result;
    if (rc != 0) {
      *what = "add pair " + std::to_string(p.record) + ":" + std::to_string(p.field);
      return rc;
    }
  }
  return 0;
}

}  // namespace

// Reconnects by name first, so a queue left by an earlier process is taken over, not replaced.
// From MatchPairs on, a failed step sets rc and the later ones are skipped, which lets them share
// one exit that fills *code.
std::optional<BridgeSubscription> BridgeSubscription::Open(const std::string& name,
                                                           const std::vector<demo::Pair>& pairs,
                                                           int32_t* code, std::string* what) {
  int32_t handle = 0;
  bool taken_over = true;
  int32_t rc = X_Reconnect(name.c_str(), &handle);
  if (rc == kNoSuchSubscription) {
    taken_over = false;
    std::vector<_IDANDFT> ids;
    ids.reserve(pairs.size());
    for (const demo::Pair& p : pairs) ids.push_back(_IDANDFT{p.record, p.field});
    std::vector<int16_t> masks(ids.size(), 0);
    std::vector<int32_t> results(ids.size(), 0);
    rc = X_Subscribe(ids.data(), static_cast<int32_t>(ids.size()), 0, masks.data(), 1,
                     results.data(), name.c_str(), 0, &handle);
    if (rc != 0) {
      *code = rc;
      *what = "subscribe as " + name;
      return std::nullopt;
    }
  } else if (rc != 0) {
    *code = rc;
    *what = "take the subscription " + name + " over";
    return std::nullopt;
  }
  // Pairs the first subscribe could not add are added here one by one, so
  // a failure names its pair.
  rc = MatchPairs(handle, pairs, what);
  int fd = -1;
  if (rc == 0) {
    rc = X_GetWakeupDescriptor(handle, &fd);
    if (rc != 0) *what = "get the wake-up descriptor";
  }
  // Where the server's queue for this subscription keeps its overflow,
  // and the limit it stops at.
  tagKrelSubscriptionInfoV2 info{};
  if (rc == 0) {
    rc = X_GetSubscriptionInfoV2(&info);
    if (rc != 0) *what = "read the region's limits";
  }
  if (rc != 0) {
    *code = rc;
    return std::nullopt;
  }
  // Ends the array with a zero before it is used as a C string.
  info.CachedLocation[sizeof info.CachedLocation - 1] = '\0';
  BridgeSubscription subscription(handle, taken_over, fd);
  const char* prefix = std::getenv("KREL_IPC_PREFIX");
  // An unset variable counts as an empty prefix.
  subscription.overflow_path_ =
      OverflowFilePath(info.CachedLocation, name, prefix != nullptr ? prefix : "");
  subscription.stop_limit_kib_ = info.StopQueuingFileSize;
  return subscription;
}

// Asks the file system afresh on each call, so two calls around a read can give different sizes.
uint64_t BridgeSubscription::OverflowBytes() const {
  struct stat st{};
  if (::stat(overflow_path_.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// ForwardLoop::Run calls this once poll reports the descriptor readable, and then looks at the
// queue itself; the result is not needed.
void BridgeSubscription::ConsumeWakeup() { X_WaitForUpdate(handle_, 0); }

// An empty queue is an ordinary outcome and leaves *value and *code untouched. ForwardLoop records
// the take in its journal before calling this, and cancels it on 0.
int BridgeSubscription::Read(BridgedValue* value, int32_t* code) {
  int32_t record = 0, field = 0;
  _XUSTS stamp{}, aux_stamp{};
  int16_t cache_type = 0, size = 0, aux_word = 0, quality = 0;
  void* buffer = nullptr;
  const int32_t rc = X_GetCachedValue(handle_, &record, &field, &stamp, &cache_type, &buffer,
                                      &size, nullptr, &aux_word, &quality, &aux_stamp);
  if (rc == kQueueEmpty) return 0;
  if (rc != 0) {
    *code = rc;
    return -1;
  }
  value->record = record;
  value->field = field;
  value->cache_type = cache_type;
  value->quality = quality;
  value->stamp = stamp;
  // The length comes from size, not from a terminator, so binary values with zero bytes stay
  // whole; a negative size gives empty bytes.
  value->bytes.assign(static_cast<const char*>(buffer), size < 0 ? 0 : static_cast<size_t>(size));
  // The value is copied: a buffer that cannot be given back costs memory,
  // never the value.
  X_FreeDataBuffer(handle_, buffer);
  return 1;
}

// Clears *changed before asking, so neither a failure nor an empty result leaves marks from the
// previous collect behind.
int32_t BridgeSubscription::CollectChanged(std::vector<uint64_t>* changed) {
  changed->clear();
  _IDANDFT* pairs = nullptr;
  int16_t* codes = nullptr;
  int32_t count = 0;
  const int32_t rc = X_GetChangedFields(handle_, &pairs, &count, &codes);
  if (rc != 0 || count == 0) return rc;
  changed->reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) changed->push_back(PairAlias(pairs[i].RecordId, pairs[i].FieldTag));
  // The pairs and their codes are separate buffers, each given back once the aliases have been
  // built.
  X_FreeDataBuffer(handle_, pairs);
  X_FreeDataBuffer(handle_, codes);
  return 0;
}

}  // namespace krelsub::bridge
