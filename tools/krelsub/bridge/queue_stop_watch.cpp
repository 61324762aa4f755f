#include "bridge/queue_stop_watch.h"

#include <algorithm>

namespace krelsub::bridge {

namespace {

void AppendSanitised(const std::string& text, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char c : text) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (kept) {
      *out += static_cast<char>(c);
    } else {
      *out += '%';
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string OverflowFilePath(const std::string& folder, const std::string& name,
                             const std::string& prefix) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path != "/") path += '/';
  if (!prefix.empty()) {
    AppendSanitised(prefix, &path);
    path += '@';
  }
  AppendSanitised(name, &path);
  return path + ".overflow";
}

QueueStopWatch::Turn QueueStopWatch::SawOverflow(uint64_t bytes) {
  if (phase_ == Phase::kQueuing && bytes >= StopBytes()) {
    phase_ = Phase::kStopped;
    ++stops_;
    return Turn::kStopped;
  }
  // Only the last take empties the file, and at once: below 1024 bytes
  // after a stop means drained.
  if (phase_ == Phase::kStopped && bytes < 1024) phase_ = Phase::kDrained;
  return Turn::kNone;
}

QueueStopWatch::Turn QueueStopWatch::SawBatch(uint64_t before, size_t got, uint64_t after) {
  Turn turn = Turn::kNone;
  // Drained in the batch: every frame written since `before` was taken in
  // it, so the file held at most `before` and `got` frames more.
  if (phase_ == Phase::kQueuing && after < before &&
      before + got * kLongestQueueFrame >= StopBytes()) {
    phase_ = Phase::kStopped;
    ++stops_;
    turn = Turn::kStopped;
  }
  const Turn seen = SawOverflow(after);
  return turn != Turn::kNone ? turn : seen;
}

void QueueStopWatch::Collected(size_t pairs) {
  last_counted_ = 0;
  if (phase_ == Phase::kQueuing) return;
  changes_lost_ += pairs;
  last_counted_ = pairs;
}

QueueStopWatch::Turn QueueStopWatch::ReadAfterDrain(size_t uncounted) {
  if (phase_ != Phase::kDrained) return Turn::kNone;
  const size_t back = std::min(uncounted, last_counted_);
  changes_lost_ -= back;
  last_counted_ = 0;
  phase_ = Phase::kQueuing;
  return Turn::kResumed;
}

size_t QueueStopWatch::ReadAllowance(uint64_t bytes, size_t want) const {
  // A stop already seen needs no care. Every frame a batch could drain
  // is one it takes, so the file can pass the limit unseen only when
  // `bytes` and a frame per value taken reach it.
  if (phase_ != Phase::kQueuing || bytes >= StopBytes()) return want;
  const uint64_t frames = (StopBytes() - bytes) / kLongestQueueFrame;
  return static_cast<size_t>(std::clamp<uint64_t>(frames, 1, want));
}

}  // namespace krelsub::bridge
