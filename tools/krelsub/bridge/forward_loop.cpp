#include "bridge/forward_loop.h"

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "progress_line.h"
#include "tool_support.h"

namespace krelsub::bridge {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;
// Reconnect delays: the first retry comes soon, later ones back off.
constexpr int64_t kFirstRetry = 200 * kMs;
constexpr int64_t kLongestRetry = 2 * kSecond;
// A queue that signals nothing is still looked at this often, so values
// held back by a full window or a reconnect go out without a new change.
constexpr int64_t kReadPoll = 100 * kMs;
// The changed marks are collected this often at least: it keeps the
// subscription from timing out at the server while reading is held back,
// and keeps the collect in which a stop is first seen short (while stopped
// they are collected around every read as well).
constexpr int64_t kCollectInterval = 100 * kMs;
// On a clean stop, how long acknowledgements of what is in flight are
// waited for before the bridge disconnects anyway.
constexpr int64_t kStopGrace = 2 * kSecond;

uint64_t NowMillis() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

}  // namespace

ForwardLoop::ForwardLoop(const BridgeOptions& options, BridgeSubscription* subscription,
                         ValueJournal* journal, BridgeState* state, std::string state_path)
    : options_(options), subscription_(subscription), journal_(journal), state_(state),
      state_path_(std::move(state_path)), session_(options),
      stop_watch_(subscription->stop_limit_kib()) {
  data_topic_ = NodeTopic(options.group, "NDATA", options.node);
  birth_topic_ = NodeTopic(options.group, "NBIRTH", options.node);
  death_topic_ = NodeTopic(options.group, "NDEATH", options.node);
  command_topic_ = NodeTopic(options.group, "NCMD", options.node);
  pairs_.reserve(options.pairs.size());
  for (const demo::Pair& p : options.pairs) pairs_[PairAlias(p.record, p.field)];
  if (!journal->pending().empty()) sent_before_ = journal->pending().back().number;
  stats_.values_maybe_lost = journal->take_interrupted() ? 1 : 0;
  if (const char* kill = std::getenv(kKillAfterTakeVariable)) {
    kill_after_take_ = std::strtoull(kill, nullptr, 10);
  }
  stats_.backlog = journal->pending().size();
  stats_.journal_bytes = journal->file_bytes();
}

void ForwardLoop::SaveState() {
  std::string error;
  if (!SaveBridgeState(state_path_, *state_, &error)) {
    std::fprintf(stderr, "krelsub bridge: %s\n", error.c_str());
  }
}

void ForwardLoop::StartConnection(int64_t now) {
  bd_seq_ = state_->next_bd_seq;
  state_->next_bd_seq = static_cast<uint8_t>(bd_seq_ + 1);
  SaveState();
  stats_.bd_seq = bd_seq_;
  stats_.broker = BrokerState::kConnecting;
  std::string error;
  connect_started_ = now;
  if (!session_.Connect(death_topic_, BuildDeath(NowMillis(), bd_seq_), &error)) {
    ConnectionLost(error, now);
  }
}

void ForwardLoop::ConnectionLost(const std::string& reason, int64_t now) {
  session_.Drop();
  if (online_) ++stats_.connection_losses;
  online_ = false;
  in_flight_.clear();
  sent_ = 0;
  // What was sent and not acknowledged goes again after the next birth, so
  // that birth must show the values before it.
  for (auto& [alias, pair] : pairs_) pair.sent = pair.acknowledged;
  stats_.broker = BrokerState::kOffline;
  retry_delay_ = retry_delay_ == 0 ? kFirstRetry : std::min(retry_delay_ * 2, kLongestRetry);
  next_attempt_ = now + retry_delay_;
  if (reason != last_loss_) {
    std::fprintf(stderr, "krelsub bridge: broker %s:%d: %s; trying again\n",
                 options_.broker.host.c_str(), options_.broker.port, reason.c_str());
    last_loss_ = reason;
  }
}

bool ForwardLoop::PublishBirth() {
  std::vector<BirthMetric> metrics;
  metrics.reserve(options_.pairs.size());
  for (const demo::Pair& p : options_.pairs) {
    const uint64_t alias = PairAlias(p.record, p.field);
    PairState& pair = pairs_[alias];
    const auto known = state_->types.find(alias);
    pair.declared = known == state_->types.end() ? kSpUnknown
                                                 : static_cast<SparkplugType>(known->second);
    metrics.push_back(BirthMetric{p.record, p.field, pair.declared,
                                  pair.sent ? &*pair.sent : nullptr});
  }
  next_seq_ = 0;
  const int mid = session_.Publish(birth_topic_, BuildBirth(NowMillis(), next_seq_++, bd_seq_,
                                                            metrics));
  if (mid < 0) {
    ConnectionLost("publishing the birth failed", MonotonicNanos());
    return false;
  }
  ++stats_.births;
  return true;
}

void ForwardLoop::SendPending() {
  const auto& pending = journal_->pending();
  std::vector<const BridgedValue*> batch;
  while (online_ && sent_ < pending.size()) {
    const size_t count = std::min<size_t>(options_.batch, pending.size() - sent_);
    batch.clear();
    bool rebirth = false;
    for (size_t i = sent_; i < sent_ + count; ++i) {
      const BridgedValue& v = pending[i].value;
      const uint64_t alias = PairAlias(v.record, v.field);
      const SparkplugType type = SparkplugTypeOf(v.cache_type);
      uint32_t& remembered = state_->types[alias];
      if (remembered != type) {
        // A pair whose values change type needs a birth that says so;
        // one seen for the first time is named by its data messages.
        auto found = pairs_.find(alias);
        if (found != pairs_.end() && found->second.declared != kSpUnknown) rebirth = true;
        remembered = type;
      }
      batch.push_back(&v);
    }
    if (rebirth && !PublishBirth()) return;
    const int mid = session_.Publish(data_topic_, BuildData(NowMillis(), next_seq_++, batch));
    if (mid < 0) {
      ConnectionLost("publishing data failed", MonotonicNanos());
      return;
    }
    const uint64_t last = pending[sent_ + count - 1].number;
    for (size_t i = sent_; i < sent_ + count; ++i) {
      if (pending[i].number <= sent_before_) ++stats_.values_republished;
      const BridgedValue& v = pending[i].value;
      auto found = pairs_.find(PairAlias(v.record, v.field));
      if (found != pairs_.end()) found->second.sent = v;
    }
    sent_before_ = std::max(sent_before_, last);
    in_flight_.push_back(InFlight{mid, last, false});
    sent_ += count;
    ++stats_.data_messages;
  }
}

bool ForwardLoop::ReadValues(int* exit_status) {
  const size_t room = options_.window > journal_->pending().size()
                          ? options_.window - journal_->pending().size()
                          : 0;
  size_t want = std::min<size_t>(room, options_.batch);
  stats_.reading_held = room == 0;
  if (want == 0) return true;
  const int64_t now = MonotonicNanos();
  if (stop_watch_.stopped() || now - last_collect_ >= kCollectInterval) CollectMarks(now);
  const uint64_t before = subscription_->OverflowBytes();
  Report(stop_watch_.SawOverflow(before));
  want = stop_watch_.ReadAllowance(before, want);
  const bool drained = stop_watch_.phase() == QueueStopWatch::Phase::kDrained;
  // While drained, the marks of the collect just made whose pairs have a
  // value in this read: they may be those values' own.
  size_t marked_and_read = 0;
  size_t got = 0;
  BridgedValue value;
  std::string error;
  while (got < want) {
    // The take is recorded first, so that a kill inside it is known to
    // the next start (value_journal.h).
    if (!journal_->BeginTake(&error)) {
      std::fprintf(stderr, "krelsub bridge: %s\n", error.c_str());
      *exit_status = 1;
      return false;
    }
    int32_t code = 0;
    const int read = subscription_->Read(&value, &code);
    if (read == 0) {
      journal_->CancelTake();
      break;
    }
    if (read < 0) {
      PrintFailure("bridge", "read a cached value", code);
      *exit_status = 1;
      return false;
    }
    if (kill_after_take_ != 0 && ++taken_ == kill_after_take_) ::raise(SIGKILL);
    // Journaled before anything else is done with it: from the library's
    // letting it go to here is the one window in which a kill loses it.
    const uint64_t alias = PairAlias(value.record, value.field);
    if (!journal_->Append(std::move(value), &error)) {
      std::fprintf(stderr, "krelsub bridge: %s\n", error.c_str());
      *exit_status = 1;
      return false;
    }
    if (drained) {
      auto at = std::find(changed_.begin(), changed_.end(), alias);
      if (at != changed_.end()) {
        ++marked_and_read;
        changed_.erase(at);
      }
    }
    ++got;
  }
  more_to_read_ = got == want;
  Report(stop_watch_.SawBatch(before, got, subscription_->OverflowBytes()));
  if (drained && got > 0) Report(stop_watch_.ReadAfterDrain(marked_and_read));
  if (got == 0) return true;
  stats_.values_read += got;
  // With --sync-journal on the disk before it goes to the broker, so an
  // acknowledgement never covers a value that a crash of the machine could
  // take back. A kill of the bridge alone loses nothing written either way.
  if (options_.sync_journal && !journal_->Sync(&error)) {
    std::fprintf(stderr, "krelsub bridge: %s\n", error.c_str());
    *exit_status = 1;
    return false;
  }
  return true;
}

void ForwardLoop::CollectMarks(int64_t now) {
  last_collect_ = now;
  Report(stop_watch_.SawOverflow(subscription_->OverflowBytes()));
  if (subscription_->CollectChanged(&changed_) != 0) changed_.clear();
  // A stop seen only now may have begun before the collect: its marks
  // count (the file only grew since the look before).
  Report(stop_watch_.SawOverflow(subscription_->OverflowBytes()));
  stop_watch_.Collected(changed_.size());
}

void ForwardLoop::Report(QueueStopWatch::Turn turn) {
  if (turn == QueueStopWatch::Turn::kStopped) {
    lost_before_stop_ = stop_watch_.changes_lost();
    std::fprintf(stderr,
                 "krelsub bridge: the library stopped queuing values for %s: its overflow file "
                 "%s passed the limit of %llu KiB. Changes are lost until the bridge has "
                 "drained it; they are counted as changes_lost\n",
                 options_.subscription.c_str(), subscription_->overflow_path().c_str(),
                 static_cast<unsigned long long>(stop_watch_.limit_kib()));
  } else if (turn == QueueStopWatch::Turn::kResumed) {
    std::fprintf(stderr,
                 "krelsub bridge: queuing resumed for %s; at least %llu changes were lost "
                 "while it was stopped\n",
                 options_.subscription.c_str(),
                 static_cast<unsigned long long>(stop_watch_.changes_lost() - lost_before_stop_));
  }
}

void ForwardLoop::Acknowledged(int mid) {
  for (InFlight& f : in_flight_) {
    if (f.mid == mid) f.acknowledged = true;
  }
  uint64_t through = 0;
  while (!in_flight_.empty() && in_flight_.front().acknowledged) {
    through = in_flight_.front().last_number;
    in_flight_.pop_front();
  }
  if (through == 0) return;
  size_t done = 0;
  std::string error;
  const bool ok = journal_->Acknowledge(
      through,
      [&](const JournaledValue& v) {
        ++done;
        auto found = pairs_.find(PairAlias(v.value.record, v.value.field));
        if (found != pairs_.end()) found->second.acknowledged = v.value;
      },
      &error);
  if (!ok) std::fprintf(stderr, "krelsub bridge: %s\n", error.c_str());
  sent_ -= std::min(sent_, done);
  stats_.values_acknowledged += done;
  more_to_read_ = true;
}

bool ForwardLoop::HandleEvents(SessionEvents& events, int64_t now, int* exit_status) {
  if (events.connack) {
    if (events.accepted) {
      online_ = true;
      retry_delay_ = 0;
      last_loss_.clear();
      ++stats_.connections;
      stats_.broker = BrokerState::kOnline;
      if (!session_.Subscribe(command_topic_)) {
        events.lost = true;
      } else if (PublishBirth()) {
        more_to_read_ = true;
      }
    } else if (CredentialsRefused(events.connack_code) || events.connack_code == 1 ||
               events.connack_code == 2) {
      stats_.broker = BrokerState::kRefused;
      std::fprintf(stderr, "krelsub bridge: the broker %s:%d refused the connection: %s\n",
                   options_.broker.host.c_str(), options_.broker.port,
                   ConnackText(events.connack_code).c_str());
      session_.Drop();
      *exit_status = 1;
      return false;
    } else {
      events.lost = true;
      events.lost_reason = "refused: " + ConnackText(events.connack_code);
    }
  }
  for (int mid : events.acknowledged) Acknowledged(mid);
  for (const auto& command : events.commands) {
    const auto parsed = ReadNodeCommand(command.data(), command.size());
    if (parsed && parsed->rebirth && online_) PublishBirth();
  }
  if (events.lost) {
    ConnectionLost(events.lost_reason.empty() ? "connection lost" : events.lost_reason, now);
  }
  return true;
}

void ForwardLoop::ShowProgress(int64_t now, bool last) {
  if (!last && now < next_progress_) return;
  if (rate_start_ != 0 && now > rate_start_) {
    rate_ = static_cast<double>(stats_.values_acknowledged - acknowledged_at_rate_start_) *
            kSecond / static_cast<double>(now - rate_start_);
  }
  rate_start_ = now;
  acknowledged_at_rate_start_ = stats_.values_acknowledged;
  next_progress_ = now + kSecond;
  stats_.backlog = journal_->pending().size();
  stats_.journal_bytes = journal_->file_bytes();
  stats_.queuing_stopped = stop_watch_.stopped();
  stats_.queuing_stops = stop_watch_.stops();
  stats_.changes_lost = stop_watch_.changes_lost();
  if (progress_.terminal()) progress_.Show("  " + ProgressText(stats_, rate_));
  if (last) progress_.Finish();
  if (!options_.stats_json.empty()) {
    std::string error;
    if (!WriteFileWhole(options_.stats_json, StatsJson(stats_, rate_) + "\n", &error)) {
      std::fprintf(stderr, "krelsub bridge: %s\n", error.c_str());
    }
  }
}

void ForwardLoop::Stop() {
  if (online_) {
    // What is in flight gets a moment to be acknowledged, so the next
    // start has less to send again.
    const int64_t until = MonotonicNanos() + kStopGrace;
    while (!in_flight_.empty() && session_.open() && MonotonicNanos() < until) {
      pollfd fd{session_.socket(), POLLIN, 0};
      if (session_.want_write()) fd.events |= POLLOUT;
      ::poll(&fd, 1, 50);
      SessionEvents events;
      session_.Service((fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0, &events);
      for (int mid : events.acknowledged) Acknowledged(mid);
      if (events.lost) break;
    }
    // A node going away on purpose says so itself: a clean DISCONNECT
    // keeps the broker from publishing the will.
    if (session_.open()) {
      session_.Publish(death_topic_, BuildDeath(NowMillis(), bd_seq_));
      for (int i = 0; i < 20 && session_.open() && session_.want_write(); ++i) {
        SessionEvents events;
        session_.Service(false, &events);
      }
      session_.Disconnect();
    }
  }
  session_.Drop();
  SaveState();
}

int ForwardLoop::Run() {
  const int64_t start = MonotonicNanos();
  const int64_t end = options_.run_seconds == 0
                          ? INT64_MAX
                          : start + static_cast<int64_t>(options_.run_seconds) * kSecond;
  int exit_status = 0;
  while (!StopRequested()) {
    int64_t now = MonotonicNanos();
    if (now >= end) break;
    if (!session_.open() && now >= next_attempt_) StartConnection(now);
    if (session_.open() && !online_ &&
        now - connect_started_ > static_cast<int64_t>(options_.keepalive_seconds) * kSecond) {
      ConnectionLost("no CONNACK in " + std::to_string(options_.keepalive_seconds) + " s", now);
    }

    const bool can_read = online_ && journal_->pending().size() < options_.window;
    const bool busy = can_read && more_to_read_;
    pollfd fds[2] = {{subscription_->wakeup_fd(), POLLIN, 0}, {session_.socket(), POLLIN, 0}};
    if (session_.want_write()) fds[1].events |= POLLOUT;
    int timeout_ms = busy ? 0 : static_cast<int>(kReadPoll / kMs);
    if (!session_.open()) {
      timeout_ms = static_cast<int>(std::clamp<int64_t>((next_attempt_ - now) / kMs, 0,
                                                       kReadPoll / kMs));
    }
    const int ready = ::poll(fds, session_.open() ? 2 : 1, timeout_ms);
    now = MonotonicNanos();
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      subscription_->ConsumeWakeup();
      more_to_read_ = true;
    }
    SessionEvents events;
    session_.Service(session_.open() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0,
                     &events);
    if (!HandleEvents(events, now, &exit_status)) break;

    if (online_ && journal_->pending().size() < options_.window &&
        (more_to_read_ || now - last_read_attempt_ >= kReadPoll)) {
      last_read_attempt_ = now;
      if (!ReadValues(&exit_status)) break;
    } else {
      stats_.reading_held = !online_ || journal_->pending().size() >= options_.window;
      if (now - last_collect_ >= kCollectInterval) CollectMarks(now);
    }
    SendPending();
    ShowProgress(now, false);
  }
  Stop();
  ShowProgress(MonotonicNanos(), true);
  return exit_status;
}

}  // namespace krelsub::bridge
