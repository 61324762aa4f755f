// `krelsub stress-subscriber FOLDER K ROLE START`: one subscriber of a
// crash run, until told to end (SIGTERM).
//
// ROLE core: the caching subscription "coreK" on record 1000 + K, fields
// 1 .. 3, whose values the run checks, plus churn pairs added, removed and
// re-masked in it. START first subscribes; START again (a restart after a
// kill) takes the subscription over by name with X_Reconnect. It logs every
// checked value it takes out (FOLDER/coreK.log, logic/stress_verdict.h),
// and once FOLDER/drain exists reads what is left, prints "drained" and
// goes on only waiting.
//
// ROLE churn: a subscription without a cache, named anew for each process
// and each time it starts over, with a time-out of 0 so that the server's
// sweeps keep taking it away: it adds, removes and re-masks pairs,
// collects, sometimes unsubscribes and subscribes again, and when its slot
// is taken away subscribes again. Its log is FOLDER/churnK.log.
//
// Both print "ready" once subscribed. The coordinator decides who is
// killed and when.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "commands.h"
#include "demo_cache_reader.h"
#include "logic/demo_value_block.h"
#include "logic/stress_verdict.h"
#include "stress_common.h"
#include "tool_support.h"

namespace krelsub {
namespace {

using stress::CallMeter;

constexpr int32_t kAdd = 1;
constexpr int32_t kRemove = 2;
constexpr int32_t kChangeMask = 3;
// The codes that say the slot is no longer this subscription's: taken
// away by the server, or taken away and claimed by another subscription
// since (its process and event are not this one's).
constexpr int32_t kTakenByTimeout = -2034;
constexpr int32_t kInvalidated = -2059;
constexpr int32_t kInvalidHandle = -2022;
constexpr int32_t kOtherProcess = -2039;
constexpr int32_t kOtherEvent = -2040;
constexpr int64_t kReconnectPatienceNs = 5'000'000'000;

void Say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

bool SlotLost(int32_t code) {
  return code == kTakenByTimeout || code == kInvalidated || code == kInvalidHandle ||
         code == kOtherProcess || code == kOtherEvent;
}

class Subscriber {
 public:
  Subscriber(std::string folder, int32_t k, bool core, uint32_t start)
      : folder_(std::move(folder)),
        k_(k),
        core_(core),
        start_(start),
        log_(folder_ + (core ? "/core" : "/churn") + std::to_string(k) + ".log"),
        meter_(&log_),
        random_(static_cast<uint64_t>(getpid()) * 104729u + static_cast<uint64_t>(k)) {}

  int Run() {
    if (!log_.ok()) return 2;
    log_.Line("s");
    if (!Open()) return 4;
    Say("ready");
    bool drained = false;
    while (!StopRequested()) {
      if (core_ && !drained && stress::RunFileExists(folder_, "drain")) {
        if (!Drain()) return 5;
        drained = true;
        Say("drained");
      }
      if (drained || (!core_ && stress::RunFileExists(folder_, "drain"))) {
        X_WaitForUpdate(handle_, 20);
        continue;
      }
      if (!Step()) return 5;
    }
    meter_.Flush();
    if (core_ && !drained) Drain();
    const int32_t ended = X_Unsubscribe(handle_);
    if (ended != 0 && !(SlotLost(ended) && !core_)) log_.Line("error unsubscribe " + std::to_string(ended));
    log_.Line("e");
    return 0;
  }

 private:
  bool Open() {
    if (core_ && start_ > 0) return Reconnect();
    return Subscribe();
  }

  std::string Name() const {
    return core_ ? "core" + std::to_string(k_)
                 : "ch" + std::to_string(k_) + "s" + std::to_string(start_) + "g" +
                       std::to_string(generation_);
  }

  bool Subscribe() {
    std::vector<_IDANDFT> pairs;
    if (core_) {
      for (int32_t f = 1; f <= stress::kCoreFields; ++f) {
        pairs.push_back(_IDANDFT{stress::kCoreRecordBase + k_, f});
      }
    } else {
      pairs.push_back(ChurnPair());
    }
    std::vector<int16_t> masks(pairs.size(), 0);
    std::vector<int32_t> results(pairs.size(), 0);
    const std::string name = Name();
    const int64_t started = CallMeter::Start();
    const int32_t result =
        X_Subscribe(pairs.data(), static_cast<int32_t>(pairs.size()), 0, masks.data(),
                    core_ ? 1 : 0, results.data(), name.c_str(), 0, &handle_);
    meter_.Done(started);
    if (result != 0) {
      log_.Line("error subscribe " + name + " " + std::to_string(result));
      return false;
    }
    // Swept at the server's first look after any time has passed.
    if (!core_) X_SetSubscriptionTimeout(handle_, 0);
    return true;
  }

  bool Reconnect() {
    const std::string name = Name();
    const int64_t give_up = MonotonicNanos() + kReconnectPatienceNs;
    for (;;) {
      const int64_t started = CallMeter::Start();
      const int32_t result = X_Reconnect(name.c_str(), &handle_);
      meter_.Done(started);
      if (result == 0) return true;
      if (MonotonicNanos() > give_up) {
        log_.Line("error reconnect " + name + " " + std::to_string(result));
        return false;
      }
      usleep(5000);
    }
  }

  _IDANDFT ChurnPair() {
    return _IDANDFT{static_cast<int32_t>(random_.Below(stress::kChurnRecords)),
                    static_cast<int32_t>(1 + random_.Below(stress::kChurnFields))};
  }

  // One random operation; false when a core subscription lost its slot.
  bool Step() {
    const uint32_t pick = random_.Below(100);
    int32_t result = 0;
    const int64_t started = CallMeter::Start();
    if (pick < 25) {
      result = X_WaitForUpdate(handle_, 2);
      if (result == kWaitTimedOut) result = 0;
    } else if (pick < 50) {
      result = Collect();
    } else if (pick < 75) {
      result = core_ ? TakeCachedValues(8) : Collect();
    } else if (pick < 97) {
      const _IDANDFT pair = ChurnPair();
      const int32_t request = pick < 85 ? kAdd : pick < 92 ? kRemove : kChangeMask;
      const int32_t mask = random_.Below(4) == 0 ? static_cast<int32_t>(1 + random_.Below(255)) : 0;
      int32_t request_result = 0;
      result = X_UpdateSubscription(handle_, pair.RecordId, pair.FieldTag, request, mask,
                                    &request_result);
    } else if (!core_) {
      result = X_Unsubscribe(handle_);
      if (result == 0 || SlotLost(result)) {
        ++generation_;
        result = Subscribe() ? 0 : -1;
      }
    }
    if (pick >= 25) meter_.Done(started);
    if (result == 0) return true;
    if (SlotLost(result)) {
      if (core_) {
        log_.Line("error lost " + std::to_string(result));
        return false;
      }
      X_Unsubscribe(handle_);
      ++generation_;
      return Subscribe();
    }
    log_.Line("error step " + std::to_string(pick) + " " + std::to_string(result));
    return true;
  }

  int32_t Collect() {
    _IDANDFT* pairs = nullptr;
    int16_t* codes = nullptr;
    int32_t count = 0;
    const int32_t result = X_GetChangedFields(handle_, &pairs, &count, &codes);
    if (result == 0 && count > 0) {
      X_FreeDataBuffer(handle_, pairs);
      X_FreeDataBuffer(handle_, codes);
    }
    return result;
  }

  // Takes up to `most` values out; 0 once the queue is empty or `most`
  // were taken.
  int32_t TakeCachedValues(int most) {
    for (int i = 0; i < most; ++i) {
      int32_t record = 0, field = 0;
      _XUSTS stamp{}, aux_stamp{};
      int16_t cache_type = 0, size = 0, aux_word = 0, quality = 0;
      void* buffer = nullptr;
      log_.Line("g");
      const int32_t result = X_GetCachedValue(handle_, &record, &field, &stamp, &cache_type,
                                              &buffer, &size, nullptr, &aux_word, &quality,
                                              &aux_stamp);
      if (result == kNoCachedData) return 0;
      if (result != 0) return result;
      int32_t value = 0;
      if (buffer != nullptr && size == static_cast<int16_t>(sizeof value)) {
        std::memcpy(&value, buffer, sizeof value);
      }
      if (record >= stress::kCoreRecordBase) {
        log_.Line("v " + std::to_string(record - stress::kCoreRecordBase) + " " +
                  std::to_string(field) + " " + std::to_string(value));
      }
      const int32_t freed = X_FreeDataBuffer(handle_, buffer);
      if (freed != 0) return freed;
    }
    return 0;
  }

  // Reads until the queue has stayed empty for a moment.
  bool Drain() {
    for (int empty_looks = 0; empty_looks < 3;) {
      const int32_t result = TakeCachedValues(1000000);
      if (result != 0) {
        log_.Line("error drain " + std::to_string(result));
        return false;
      }
      ++empty_looks;
      usleep(20000);
    }
    return true;
  }

  const std::string folder_;
  const int32_t k_;
  const bool core_;
  const uint32_t start_;
  stress::AppendLog log_;
  CallMeter meter_;
  stress::Random random_;
  int32_t handle_ = 0;
  uint32_t generation_ = 0;
};

}  // namespace

int RunStressSubscriber(int argc, char** argv) {
  uint32_t k = 0, start = 0;
  if (argc != 4 || !ParseUnsigned(argv[1], &k) || !ParseUnsigned(argv[3], &start)) return 2;
  const std::string role = argv[2];
  if (role != "core" && role != "churn") return 2;
  CatchStopSignals();
  Subscriber subscriber(argv[0], static_cast<int32_t>(k), role == "core", start);
  return subscriber.Run();
}

}  // namespace krelsub
