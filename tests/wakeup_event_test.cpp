// Wake-up events across real processes: the events object, claims that die
// with their process, auto-reset waits, the server's link and its checks,
// descriptor mode, and what a signal costs.
//
// Subscriber processes are this binary run again in child mode; the
// scripted child below takes commands on a named pipe and answers each on
// its standard output, so a test reads as the sequence of what each side
// does.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/event/event_cell.h"
#include "platform/file_lock.h"
#include "platform/event/event_object.h"
#include "platform/event/event_table.h"
#include "platform/event/futex.h"
#include "platform/event/wake_socket.h"
#include "platform/event/wakeup_event.h"
#include "platform/win_errors.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace krel::platform {
namespace {

using test::ChildProcess;
using test::ScopedEnv;
using test::ScopedIpcPrefix;
using test::ScopedTempDir;

int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uint32_t Load(const uint32_t& word) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_acquire);
}

// Whether `fd` is readable right now.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

std::string ShmPath() {
  const char* prefix = std::getenv("KREL_IPC_PREFIX");
  return std::string("/dev/shm/") + (prefix != nullptr ? prefix : "") + kEventObjectName;
}

bool ObjectExists() {
  struct stat info;
  return stat(ShmPath().c_str(), &info) == 0;
}

// ---- the scripted subscriber child ----
//
// args: the command pipe's path, then optionally the cell to start the
// claim at. Prints "created <result> <pid> <handle>", then for each command
// line one reply line:
//   wait <ms>    -> "wait <result> <elapsed ms>"
//   fd           -> "fd <result>"            (enter descriptor mode)
//   epoll <ms>   -> "epoll <ready count>"    (epoll_wait on the descriptor)
//   readable     -> "readable <0|1>"
//   release      -> "released"
//   exit         -> ends the child with status 0
KREL_CHILD_MAIN(subscriber_child) {
  WakeupEvent event;
  const int32_t created =
      args.size() > 1 ? event.CreateFrom(static_cast<uint32_t>(std::stoul(args[1]))) : event.Create();
  std::printf("created %d %u %u\n", created, static_cast<unsigned>(getpid()), event.handle());
  std::fflush(stdout);
  // O_RDWR: the child never sees end of file while the parent is between
  // writes, and the open does not wait for the writer.
  const int commands = open(args[0].c_str(), O_RDWR | O_CLOEXEC);
  if (commands < 0) return 2;
  FILE* in = fdopen(commands, "r");
  char line[256];
  int epoll_fd = -1;
  while (std::fgets(line, sizeof line, in) != nullptr) {
    char word[32] = {};
    long argument = 0;
    std::sscanf(line, "%31s %ld", word, &argument);
    const std::string command = word;
    if (command == "wait") {
      const int64_t start = NowMs();
      const int32_t result = event.Wait(static_cast<uint32_t>(argument));
      std::printf("wait %d %lld\n", result, static_cast<long long>(NowMs() - start));
    } else if (command == "fd") {
      int fd = -1;
      const int32_t result = event.EnterDescriptorMode(&fd);
      if (result == 0 && epoll_fd < 0) {
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        epoll_event interest{};
        interest.events = EPOLLIN;
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &interest);
      }
      std::printf("fd %d\n", result);
    } else if (command == "epoll") {
      epoll_event ready[1];
      const int n = epoll_fd < 0 ? -1 : epoll_wait(epoll_fd, ready, 1, static_cast<int>(argument));
      std::printf("epoll %d\n", n);
    } else if (command == "readable") {
      std::printf("readable %d\n", event.descriptor() >= 0 && Readable(event.descriptor()) ? 1 : 0);
    } else if (command == "release") {
      event.Release();
      std::printf("released\n");
    } else if (command == "exit") {
      return 0;
    }
    std::fflush(stdout);
  }
  return 0;
}

// The parent's side of one scripted child.
class SubscriberChild {
 public:
  SubscriberChild(const std::string& dir, const std::vector<std::string>& extra = {})
      : fifo_(dir + "/commands" + std::to_string(next_id_++)) {
    if (mkfifo(fifo_.c_str(), 0600) != 0) std::abort();
    std::vector<std::string> args = {fifo_};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>("subscriber_child", args);
    std::istringstream first(process_->ReadLine());
    std::string word;
    first >> word >> create_result_ >> pid_ >> handle_;
    if (word != "created") create_result_ = -1;
  }
  ~SubscriberChild() {
    if (command_fd_ >= 0) close(command_fd_);
  }

  int32_t create_result() const { return create_result_; }
  uint32_t pid() const { return pid_; }
  uint32_t handle() const { return handle_; }
  uint32_t index() const { return (handle_ & 0xFFFFu) - 1; }
  ChildProcess& process() { return *process_; }

  void Send(const std::string& command) {
    if (command_fd_ < 0) OpenCommands();
    const std::string line = command + "\n";
    ASSERT_EQ(write(command_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::string Reply(int timeout_ms = 10000) { return process_->ReadLine(timeout_ms); }
  std::string Ask(const std::string& command) {
    Send(command);
    return Reply();
  }
  // Sends "wait <ms>" and reads back its result code and duration.
  void WaitReply(int32_t* result, int64_t* elapsed_ms, int timeout_ms = 15000) {
    std::istringstream reply(Reply(timeout_ms));
    std::string word;
    *result = -1;
    *elapsed_ms = -1;
    reply >> word >> *result >> *elapsed_ms;
  }
  // Ends the child through its script, so that it releases what it holds.
  int Exit() {
    Send("exit");
    return process_->Wait();
  }

 private:
  void OpenCommands() {
    const int64_t deadline = NowMs() + 10000;
    while (command_fd_ < 0 && NowMs() < deadline) {
      command_fd_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (command_fd_ < 0) usleep(1000);  // ENXIO until the child opens it
    }
    if (command_fd_ >= 0) fcntl(command_fd_, F_SETFL, 0);
  }

  static inline int next_id_ = 0;
  std::string fifo_;
  std::unique_ptr<ChildProcess> process_;
  int command_fd_ = -1;
  int32_t create_result_ = -1;
  uint32_t pid_ = 0;
  uint32_t handle_ = 0;
};

// Blocks until a thread of the cell's owner is inside a blocking wait, so
// that a signal sent next has to go through FUTEX_WAKE.
bool WaitUntilBlocked(const EventCell* cell) {
  const int64_t deadline = NowMs() + 10000;
  while (Load(cell->waiters) == 0) {
    if (NowMs() > deadline) return false;
    usleep(200);
  }
  // Raised right before FUTEX_WAIT; give the call a moment to go to sleep.
  usleep(2000);
  return true;
}

// Every test gets its own prefix and checks that /dev/shm is clean after.
// The parent's table is acquired first and released last, so a child that
// is killed is never the events object's last user.
class WakeupEventTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(EventTable::Acquire(&table_), 0); }
  EventCell* CellOf(uint32_t handle) { return table_->cell((handle & 0xFFFFu) - 1); }

  ScopedIpcPrefix prefix_;
  ScopedTempDir dir_;
  std::shared_ptr<EventTable> table_;
};

// ---- the handle and the cell, on plain memory ----

TEST(EventHandle, EncodesGenerationAboveCellNumber) {
  struct Case {
    uint32_t generation, index, handle;
  };
  // Catches a swapped half, an off-by-one cell number, a lost top bit.
  const Case cases[] = {
      {1, 0, 0x00010001u},
      {1, 65534, 0x0001FFFFu},
      {0xFFFF, 0, 0xFFFF0001u},
      {0x1234, 0x0ABC, 0x12340ABDu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeEventHandle(c.generation, c.index), c.handle);
    uint32_t index = 0, generation = 0;
    ASSERT_TRUE(DecodeEventHandle(c.handle, &index, &generation));
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(generation, c.generation);
  }
  // Handles no claim produces: no cell number, no generation, nothing.
  for (uint32_t bad : {0u, 0x00010000u, 0x0000FFFFu, 0x00000001u}) {
    uint32_t index = 0, generation = 0;
    EXPECT_FALSE(DecodeEventHandle(bad, &index, &generation)) << std::hex << bad;
  }
}

TEST(EventCell, ClaimRaisesGenerationNeverToZeroAndResetsTheCell) {
  struct Case {
    uint32_t before, after;
  };
  const Case cases[] = {{0, 1}, {1, 2}, {0xFFFE, 0xFFFF}, {0xFFFF, 1}};
  for (const Case& c : cases) {
    EventCell cell{};
    cell.generation = c.before;
    cell.owner_pid = 77;
    cell.signalled = (c.before << 16) | 1;  // left signalled
    cell.waiters = 3;                       // left by a waiter that died
    cell.descriptor_mode = 1;
    EXPECT_EQ(InitClaimedCell(&cell, 1234), c.after);
    EXPECT_EQ(cell.generation, c.after);
    EXPECT_EQ(cell.owner_pid, 1234u);
    EXPECT_EQ(cell.signalled, c.after << 16) << "new claim must start unsignalled";
    EXPECT_EQ(cell.waiters, 0u);
    EXPECT_EQ(cell.descriptor_mode, 0u);
    EXPECT_NE(MakeEventHandle(cell.generation, kEventCellCount - 1), 0u);
  }
}

TEST(EventCell, SignalReachesOnlyTheClaimItNames) {
  EventCell cell{};
  const uint32_t first = InitClaimedCell(&cell, 100);
  const uint32_t second = InitClaimedCell(&cell, 200);  // claimed again
  struct Case {
    uint32_t pid, generation;
    bool owned;
  };
  // A stale (pid, generation) in any combination must not set the event.
  const Case cases[] = {
      {100, first, false}, {200, first, false}, {100, second, false}, {0, second, false},
      {200, second, true},
  };
  for (const Case& c : cases) {
    const SignalOutcome outcome = SignalCellIfOwned(&cell, c.pid, c.generation);
    EXPECT_EQ(outcome.owned, c.owned) << c.pid << "/" << c.generation;
    EXPECT_EQ(IsCellSignalled(&cell), c.owned) << c.pid << "/" << c.generation;
  }
  // Already set: owned, but nothing more to do (no wake, no datagram).
  const SignalOutcome again = SignalCellIfOwned(&cell, 200, second);
  EXPECT_TRUE(again.owned);
  EXPECT_FALSE(again.set_now);
  ClearReleasedCell(&cell);
  EXPECT_FALSE(SignalCellIfOwned(&cell, 200, second).owned) << "a released cell has no owner";
}

TEST(EventCell, DatagramOnlyWhenDescriptorModeAndNewlySet) {
  EventCell cell{};
  const uint32_t generation = InitClaimedCell(&cell, 5);
  EXPECT_FALSE(SignalCellIfOwned(&cell, 5, generation).needs_datagram);
  EXPECT_TRUE(SetCellDescriptorMode(&cell, true)) << "entering must report the pending signal";
  EXPECT_EQ(WaitCell(&cell, 0, 0, DrainHook{nullptr, nullptr, nullptr, nullptr}), 0);
  EXPECT_FALSE(SetCellDescriptorMode(&cell, true));
  EXPECT_TRUE(SignalCellIfOwned(&cell, 5, generation).needs_datagram);
  EXPECT_FALSE(SignalCellIfOwned(&cell, 5, generation).needs_datagram);
}

// What a signal's send callback saw of the cell.
struct SendWitness {
  EventCell* cell;
  uint64_t wakes_before;
  int calls = 0;
  bool signalled = false;
  uint32_t senders_busy = 0;
  uint64_t wakes_at_send = 0;
};

int32_t WitnessSend(void* context) {
  auto* w = static_cast<SendWitness*>(context);
  ++w->calls;
  w->signalled = IsCellSignalled(w->cell);
  w->senders_busy = CellSendersBusy(w->cell);
  w->wakes_at_send = FutexWakeCallCount();
  return 0;
}

TEST(EventCell, TheWakeByteFollowsTheBitAnnouncedAndGoesOutBeforeAnyWake) {
  EventCell cell{};
  const uint32_t generation = InitClaimedCell(&cell, 5);
  SetCellDescriptorMode(&cell, true);
  cell.waiters = 1;  // as if a thread slept in the wait
  SendWitness witness{&cell, FutexWakeCallCount()};
  const SignalOutcome outcome =
      SignalCellIfOwned(&cell, 5, generation, WakeByteSender{&WitnessSend, &witness});
  EXPECT_TRUE(outcome.set_now);
  EXPECT_TRUE(outcome.needs_datagram);
  EXPECT_EQ(outcome.send_result, 0);
  ASSERT_EQ(witness.calls, 1);
  EXPECT_TRUE(witness.signalled) << "the byte must follow the bit";
  EXPECT_EQ(witness.senders_busy, 1u) << "a sender is announced while its byte is on the way";
  EXPECT_EQ(witness.wakes_at_send, witness.wakes_before)
      << "a waiter woken before the byte is queued drains too early";
  EXPECT_EQ(FutexWakeCallCount() - witness.wakes_before, 1u);
  EXPECT_EQ(CellSendersBusy(&cell), 0u);
  // Already set: no byte, no wake.
  SignalCellIfOwned(&cell, 5, generation, WakeByteSender{&WitnessSend, &witness});
  EXPECT_EQ(witness.calls, 1);
  // Without descriptor mode nothing is sent and nobody is announced.
  EXPECT_EQ(WaitCell(&cell, 0, 0, DrainHook{nullptr, nullptr, nullptr, nullptr}), 0);
  SetCellDescriptorMode(&cell, false);
  EXPECT_FALSE(SignalCellIfOwned(&cell, 5, generation, WakeByteSender{&WitnessSend, &witness})
                   .needs_datagram);
  EXPECT_EQ(witness.calls, 1);
  EXPECT_EQ(CellSendersBusy(&cell), 0u);
}

// The owner's socket, as the wait's drain hook sees it: signallers' bytes
// are counted in `queued`.
struct FakeSocket {
  EventCell* cell;
  uint32_t generation;
  std::atomic<uint32_t> queued{0};
  // a byte that lands right after the first drain (its signal set before)
  bool byte_after_first_drain = false;
  // a signal (with its byte) that lands during the second drain
  bool signal_during_second_drain = false;
  // set by a sender once its byte is queued
  std::atomic<bool> byte_sent{false};
  int drains = 0;
  int drains_after_the_byte = 0;
  int rearms = 0;
};

uint32_t FakeDrain(void* context) {
  auto* socket = static_cast<FakeSocket*>(context);
  ++socket->drains;
  if (socket->byte_sent.load()) ++socket->drains_after_the_byte;
  const uint32_t taken = socket->queued.exchange(0);
  if (socket->drains == 1 && socket->byte_after_first_drain) socket->queued = 1;
  if (socket->drains == 2 && socket->signal_during_second_drain) {
    SignalCellIfOwned(socket->cell, 5, socket->generation);
    socket->queued = 1;
  }
  return taken;
}

void FakeRearm(void* context) { ++static_cast<FakeSocket*>(context)->rearms; }

TEST(EventCell, AWaitDrainsOnceWhenTheByteIsThereAndAgainOnceItCame) {
  struct Case {
    const char* what;
    bool pending;             // signalled, its byte queued, before the wait
    bool byte_late;           // signalled, its byte lands after the first drain
    bool signal_meanwhile;    // another signal lands during the second drain
    int32_t result;
    int drains;
    int rearms;
    uint32_t left_queued;
    bool signalled_after;
  };
  const Case cases[] = {
      {"nothing to take", false, false, false, kWaitTimeout, 1, 0, 0, false},
      {"a signal with its byte there", true, false, false, 0, 1, 0, 0, false},
      {"a signal whose byte came after the drain", false, true, false, 0, 2, 0, 0, false},
      {"another signal set during the second drain", false, true, true, 0, 2, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventCell cell{};
    const uint32_t generation = InitClaimedCell(&cell, 5);
    SetCellDescriptorMode(&cell, true);
    FakeSocket socket{&cell, generation};
    if (c.pending || c.byte_late) SignalCellIfOwned(&cell, 5, generation);
    if (c.pending) socket.queued = 1;
    socket.byte_after_first_drain = c.byte_late;
    socket.signal_during_second_drain = c.signal_meanwhile;
    uint32_t abandoned = 0;
    const DrainHook hook{&FakeDrain, &FakeRearm, &socket, &abandoned};
    EXPECT_EQ(WaitCell(&cell, 0, 0, hook), c.result);
    EXPECT_EQ(socket.drains, c.drains);
    EXPECT_EQ(socket.rearms, c.rearms);
    EXPECT_EQ(socket.queued.load(), c.left_queued) << "a byte left behind";
    EXPECT_EQ(IsCellSignalled(&cell), c.signalled_after);
  }
}

TEST(EventCell, AConsumeBeforeTheByteDrainsAgainOnceTheSenderHasQueuedIt) {
  EventCell cell{};
  const uint32_t generation = InitClaimedCell(&cell, 5);
  SetCellDescriptorMode(&cell, true);
  FakeSocket socket{&cell, generation};
  // The signaller sets the bit, then holds its byte back until the owner
  // has consumed the signal and waits for it.
  struct Held {
    FakeSocket* socket;
    bool owner_waited = false;
  } held{&socket};
  auto send = [](void* context) -> int32_t {
    auto* h = static_cast<Held*>(context);
    const int64_t deadline = NowMs() + 10000;
    while ((Load(h->socket->cell->senders) & 0x80000000u) == 0 && NowMs() < deadline) {
    }
    h->owner_waited = (Load(h->socket->cell->senders) & 0x80000000u) != 0;
    h->socket->queued = 1;
    h->socket->byte_sent.store(true);
    return 0;
  };
  std::thread signaller([&] {
    SignalCellIfOwned(&cell, 5, generation, WakeByteSender{send, &held});
  });
  while (!IsCellSignalled(&cell)) {
  }
  uint32_t abandoned = 0;
  EXPECT_EQ(WaitCell(&cell, 0, 0, DrainHook{&FakeDrain, &FakeRearm, &socket, &abandoned}), 0);
  signaller.join();
  EXPECT_TRUE(held.owner_waited) << "the consume did not wait for the byte";
  EXPECT_EQ(socket.drains_after_the_byte, 1) << "not drained once the byte was queued";
  EXPECT_EQ(socket.queued.load(), 0u);
  EXPECT_EQ(abandoned, 0u);
  EXPECT_EQ(CellSendersBusy(&cell), 0u);
}

TEST(EventCell, ASenderThatNeverQueuesItsByteIsGivenUpOn) {
  EventCell cell{};
  const uint32_t generation = InitClaimedCell(&cell, 5);
  SetCellDescriptorMode(&cell, true);
  uint32_t abandoned = 0;
  auto wait_once = [&] {
    FakeSocket socket{&cell, generation};
    SignalCellIfOwned(&cell, 5, generation);  // its byte never comes
    EXPECT_EQ(WaitCell(&cell, 0, 0, DrainHook{&FakeDrain, &FakeRearm, &socket, &abandoned}), 0);
    EXPECT_EQ(socket.drains, 2);
  };
  cell.senders = 1;  // announced, then killed before its byte
  wait_once();
  EXPECT_EQ(abandoned, 1u);
  EXPECT_EQ(cell.senders, 1u) << "the owner's mark is withdrawn, the count left alone";
  wait_once();
  EXPECT_EQ(abandoned, 1u) << "still given up on";
  // Finished after all: forgotten, so a later busy sender is waited for.
  cell.senders = 0;
  wait_once();
  EXPECT_EQ(abandoned, 0u);
}

// ---- one process signals, another waits ----

TEST_F(WakeupEventTest, SignalWakesAWaiterBlockedInAnotherProcess) {
  SubscriberChild child(dir_.path());
  ASSERT_EQ(child.create_result(), 0);
  ServerEventLink link;
  ASSERT_EQ(link.Connect(child.pid(), child.handle()), 0);

  child.Send("wait 20000");
  ASSERT_TRUE(WaitUntilBlocked(CellOf(child.handle())));
  const uint64_t wakes = FutexWakeCallCount();
  ASSERT_EQ(link.Signal(), 0);
  int32_t result = -1;
  int64_t elapsed = -1;
  child.WaitReply(&result, &elapsed);
  EXPECT_EQ(result, 0);
  EXPECT_LT(elapsed, 15000);
  EXPECT_EQ(FutexWakeCallCount() - wakes, 1u) << "a blocked waiter needs exactly one wake";
  EXPECT_EQ(child.Exit(), 0);
}

TEST_F(WakeupEventTest, AutoResetTimeoutAndSignalsBeforeTheWait) {
  struct Wait {
    uint32_t timeout_ms;
    int32_t expected;
  };
  struct Case {
    const char* what;
    int signals_before;
    std::vector<Wait> waits;
  };
  const Case cases[] = {
      {"a signal is consumed by one wait", 1, {{0, 0}, {60, kWaitTimeout}}},
      {"a signal before a long wait is not lost", 1, {{20000, 0}}},
      {"signals do not add up", 3, {{0, 0}, {0, kWaitTimeout}}},
      {"polling an unsignalled event", 0, {{0, kWaitTimeout}}},
      {"a wait times out", 0, {{80, kWaitTimeout}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SubscriberChild child(dir_.path());
    ASSERT_EQ(child.create_result(), 0);
    ServerEventLink link;
    ASSERT_EQ(link.Connect(child.pid(), child.handle()), 0);
    for (int i = 0; i < c.signals_before; ++i) ASSERT_EQ(link.Signal(), 0);
    for (const Wait& w : c.waits) {
      child.Send("wait " + std::to_string(w.timeout_ms));
      int32_t result = -1;
      int64_t elapsed = -1;
      child.WaitReply(&result, &elapsed);
      EXPECT_EQ(result, w.expected) << "timeout " << w.timeout_ms;
      if (w.expected == kWaitTimeout) {
        EXPECT_GE(elapsed, static_cast<int64_t>(w.timeout_ms) - 1);
        EXPECT_LT(elapsed, static_cast<int64_t>(w.timeout_ms) + 5000);
      } else {
        EXPECT_LT(elapsed, 5000) << "a pending signal must end the wait at once";
      }
    }
    EXPECT_EQ(child.Exit(), 0);
  }
}

// Thousands of round trips with a generous time-out: a lost wake-up anywhere
// in the signal/wait protocol (or the descriptor's drain order) shows up as
// a timed-out round.
KREL_CHILD_MAIN(ping_pong_child) {
  // args: the parent's pid and handle, the rounds, "fd" for descriptor mode
  WakeupEvent event;
  if (event.Create() != 0) return 2;
  std::printf("%u %u\n", static_cast<unsigned>(getpid()), event.handle());
  std::fflush(stdout);
  ServerEventLink back;
  if (back.Connect(static_cast<uint32_t>(std::stoul(args[0])),
                   static_cast<uint32_t>(std::stoul(args[1]))) != 0) {
    return 3;
  }
  const int rounds = std::stoi(args[2]);
  const bool descriptor = args[3] == "fd";
  int fd = -1;
  if (descriptor && event.EnterDescriptorMode(&fd) != 0) return 4;
  int lost = 0;
  for (int i = 0; i < rounds && lost == 0; ++i) {
    if (descriptor) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) ++lost;
      // Readable comes after the signal is set, so the wait finds it; the
      // time-out is only a bound.
      if (event.Wait(5000) != 0) ++lost;
    } else if (event.Wait(5000) != 0) {
      ++lost;
    }
    if (back.Signal() != 0) ++lost;
  }
  std::printf("lost %d\n", lost);
  return 0;
}

TEST_F(WakeupEventTest, NoWakeUpIsLostOverManyRoundTrips) {
  for (const char* mode : {"futex", "fd"}) {
    SCOPED_TRACE(mode);
    WakeupEvent mine;
    ASSERT_EQ(mine.Create(), 0);
    const int rounds = 3000;
    ChildProcess child("ping_pong_child", {std::to_string(getpid()), std::to_string(mine.handle()),
                                           std::to_string(rounds), mode});
    std::istringstream first(child.ReadLine());
    uint32_t pid = 0, handle = 0;
    first >> pid >> handle;
    ServerEventLink link;
    ASSERT_EQ(link.Connect(pid, handle), 0);
    int completed = 0;
    while (completed < rounds && link.Signal() == 0 && mine.Wait(5000) == 0) ++completed;
    EXPECT_EQ(completed, rounds) << "round " << completed << " was lost";
    EXPECT_EQ(child.ReadLine(), "lost 0");
    EXPECT_EQ(child.Wait(), 0);
  }
}

// ---- what a signal costs ----

TEST_F(WakeupEventTest, SignallingABusySubscriberCostsNoSystemCall) {
  struct Case {
    bool descriptor_mode;
    uint64_t datagrams_for_a_burst;
  };
  // In descriptor mode only the signal that sets the event sends a byte.
  const Case cases[] = {{false, 0}, {true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor_mode ? "descriptor mode" : "futex only");
    SubscriberChild child(dir_.path());
    ASSERT_EQ(child.create_result(), 0);
    if (c.descriptor_mode) {
      ASSERT_EQ(child.Ask("fd"), "fd 0");
    }
    ServerEventLink link;
    ASSERT_EQ(link.Connect(child.pid(), child.handle()), 0);

    for (int burst = 0; burst < 2; ++burst) {
      const uint64_t wakes = FutexWakeCallCount();
      const uint64_t sends = WakeSender::SendCallCount();
      for (int i = 0; i < 1000; ++i) ASSERT_EQ(link.Signal(), 0);
      EXPECT_EQ(FutexWakeCallCount() - wakes, 0u) << "nobody waits: no FUTEX_WAKE";
      EXPECT_EQ(WakeSender::SendCallCount() - sends, c.datagrams_for_a_burst);
      if (c.descriptor_mode) {
        EXPECT_EQ(child.Ask("readable"), "readable 1");
      }
      child.Send("wait 0");
      int32_t result = -1;
      int64_t elapsed = -1;
      child.WaitReply(&result, &elapsed);
      EXPECT_EQ(result, 0) << "the burst left the event signalled";
      if (c.descriptor_mode) {
        EXPECT_EQ(child.Ask("readable"), "readable 0") << "wait drains";
      }
    }
    EXPECT_EQ(child.Exit(), 0);
  }
}

// ---- claims belong to a live process ----

TEST_F(WakeupEventTest, AClaimEndsWithItsProcess) {
  SubscriberChild child(dir_.path());
  ASSERT_EQ(child.create_result(), 0);
  const uint32_t index = child.index();
  const uint32_t old_pid = child.pid();
  const uint32_t old_handle = child.handle();
  ServerEventLink link;
  ASSERT_EQ(link.Connect(old_pid, old_handle), 0);
  bool claimed = false;
  ASSERT_EQ(table_->IsClaimed(index, &claimed), 0);
  EXPECT_TRUE(claimed);

  child.process().Kill(SIGKILL);
  child.process().Wait();
  ASSERT_EQ(table_->IsClaimed(index, &claimed), 0);
  EXPECT_FALSE(claimed) << "the claim lock must vanish with the process";
  ServerEventLink fresh;
  EXPECT_EQ(fresh.Connect(old_pid, old_handle), kLinkProcessGone);

  // The cell is free: claimed again, it gets a new generation.
  WakeupEvent next;
  ASSERT_EQ(next.CreateFrom(index), 0);
  EXPECT_EQ(next.handle() & 0xFFFFu, index + 1);
  EXPECT_NE(next.handle(), old_handle);
  EXPECT_EQ(link.Connect(old_pid, old_handle), 0) << "same pair: the link is kept unchecked";
  EXPECT_EQ(link.Signal(), kLinkHandleMismatch);
  EXPECT_FALSE(link.IsConnected()) << "a stale link is dropped";
  EXPECT_EQ(fresh.Connect(old_pid, old_handle), kLinkHandleMismatch);
  EXPECT_EQ(next.Wait(0), kWaitTimeout) << "the old link must not have woken the new owner";
}

TEST_F(WakeupEventTest, ALinkToAnEarlierOwnerNeverWakesTheNextOne) {
  struct Case {
    const char* what;
    bool next_owner_is_another_process;
  };
  const Case cases[] = {{"another process claims the cell", true},
                        {"the same process claims it again", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WakeupEvent first;
    ASSERT_EQ(first.Create(), 0);
    const uint32_t index = (first.handle() & 0xFFFFu) - 1;
    ServerEventLink stale;
    ASSERT_EQ(stale.Connect(getpid(), first.handle()), 0);
    first.Release();

    if (c.next_owner_is_another_process) {
      SubscriberChild child(dir_.path(), {std::to_string(index)});
      ASSERT_EQ(child.create_result(), 0);
      ASSERT_EQ(child.index(), index);
      child.Send("wait 400");
      ASSERT_TRUE(WaitUntilBlocked(CellOf(child.handle())));
      EXPECT_EQ(stale.Signal(), kLinkHandleMismatch);
      int32_t result = -1;
      int64_t elapsed = -1;
      child.WaitReply(&result, &elapsed);
      EXPECT_EQ(result, kWaitTimeout);
      // A link for the present pair does wake it: the wait above was real.
      ServerEventLink current;
      ASSERT_EQ(current.Connect(child.pid(), child.handle()), 0);
      child.Send("wait 20000");
      ASSERT_EQ(current.Signal(), 0);
      child.WaitReply(&result, &elapsed);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(child.Exit(), 0);
    } else {
      WakeupEvent second;
      ASSERT_EQ(second.CreateFrom(index), 0);
      ASSERT_NE(second.handle(), first.handle());
      EXPECT_EQ(stale.Signal(), kLinkHandleMismatch) << "same pid, new generation";
      EXPECT_EQ(second.Wait(0), kWaitTimeout);
    }
  }
}

TEST_F(WakeupEventTest, ConnectChecksTheCellItNames) {
  WakeupEvent event;
  ASSERT_EQ(event.Create(), 0);
  const uint32_t pid = getpid();
  const uint32_t h = event.handle();
  const uint32_t cell_number = h & 0xFFFFu;
  const uint32_t free_cell = cell_number % kEventCellCount + 1;  // the next, never claimed
  struct Case {
    const char* what;
    uint32_t pid, handle;
    int32_t expected;
  };
  const Case cases[] = {
      {"the event as it is", pid, h, 0},
      {"process id 0", 0, h, kLinkProcessGone},
      {"handle 0", pid, 0, kLinkHandleMismatch},
      {"generation 0", pid, cell_number, kLinkHandleMismatch},
      {"another process's id", pid + 1, h, kLinkHandleMismatch},
      {"an earlier generation", pid, h - 0x10000u, kLinkHandleMismatch},
      {"a later generation", pid, h + 0x10000u, kLinkHandleMismatch},
      {"a cell nobody claimed", pid, (h & 0xFFFF0000u) | free_cell, kLinkProcessGone},
  };
  for (const Case& c : cases) {
    ServerEventLink link;
    EXPECT_EQ(link.Connect(c.pid, c.handle), c.expected) << c.what;
    EXPECT_EQ(link.IsConnected(), c.expected == 0) << c.what;
  }
  ServerEventLink empty;
  EXPECT_EQ(empty.Signal(), kLinkHandleMismatch);

  // Released by its owner: the link's next signal fails and drops it.
  ServerEventLink link;
  ASSERT_EQ(link.Connect(pid, h), 0);
  event.Release();
  EXPECT_EQ(link.Signal(), kLinkHandleMismatch);
  EXPECT_FALSE(link.IsConnected());
  EXPECT_EQ(link.Connect(pid, h), kLinkProcessGone);
}

TEST_F(WakeupEventTest, AnEventThatIsNotCreatedRefusesUse) {
  WakeupEvent event;
  int fd = -1;
  EXPECT_EQ(event.handle(), 0u);
  EXPECT_EQ(event.Wait(0), kErrorInvalidHandle);
  EXPECT_EQ(event.EnterDescriptorMode(&fd), kErrorInvalidHandle);
  ASSERT_EQ(event.Create(), 0);
  EXPECT_EQ(event.Create(), kErrorAlreadyExists);
  event.Release();
  event.Release();
  EXPECT_EQ(event.Wait(0), kErrorInvalidHandle);
}

// Reports whether it can open the events object and link to the event
// named in args (pid, handle): "<acquire result> <connect result>".
KREL_CHILD_MAIN(link_check_child) {
  std::shared_ptr<EventTable> table;
  const int32_t acquired = EventTable::Acquire(&table);
  ServerEventLink link;
  const int32_t connected = link.Connect(static_cast<uint32_t>(std::stoul(args[0])),
                                         static_cast<uint32_t>(std::stoul(args[1])));
  std::printf("%d %d\n", acquired, connected);
  return 0;
}

TEST_F(WakeupEventTest, AForkedCopyNeverReleasesWhatItsParentHolds) {
  auto event = std::make_unique<WakeupEvent>();
  ASSERT_EQ(event->Create(), 0);
  const uint32_t handle = event->handle();
  const pid_t copy = fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    // A child made by fork alone shares the parent's open file description:
    // releasing its copies must leave the parent's claim and object alone.
    event.reset();
    table_.reset();
    std::shared_ptr<EventTable> own;
    WakeupEvent fresh;  // and its own claims go through its own opening
    const bool ok = EventTable::Acquire(&own) == 0 && !own->object().created() &&
                    fresh.Create() == 0 && fresh.handle() != handle;
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(copy, &status, 0), copy);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(ObjectExists()) << "the forked copy removed the parent's object";
  EXPECT_EQ(Load(CellOf(handle)->owner_pid), static_cast<uint32_t>(getpid()));
  ChildProcess checker("link_check_child", {std::to_string(getpid()), std::to_string(handle)});
  EXPECT_EQ(checker.ReadLine(), "0 0") << "the claim must still be the parent's, the object open to all";
}

// ---- descriptor mode ----

TEST_F(WakeupEventTest, DescriptorModeWorksWithEpoll) {
  struct Case {
    const char* what;
    bool signal_before_entering;
  };
  const Case cases[] = {{"signalled while in the mode", false},
                        {"signalled before the mode was entered", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SubscriberChild child(dir_.path());
    ASSERT_EQ(child.create_result(), 0);
    ServerEventLink link;
    ASSERT_EQ(link.Connect(child.pid(), child.handle()), 0);
    if (c.signal_before_entering) {
      ASSERT_EQ(link.Signal(), 0);
    }
    ASSERT_EQ(child.Ask("fd"), "fd 0");
    if (!c.signal_before_entering) {
      EXPECT_EQ(child.Ask("readable"), "readable 0");
      child.Send("epoll 20000");
      usleep(20000);
      ASSERT_EQ(link.Signal(), 0);
      EXPECT_EQ(child.Reply(), "epoll 1");
    } else {
      EXPECT_EQ(child.Ask("epoll 0"), "epoll 1") << "a pending signal must make it readable";
    }
    child.Send("wait 0");
    int32_t result = -1;
    int64_t elapsed = -1;
    child.WaitReply(&result, &elapsed);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(child.Ask("readable"), "readable 0") << "the wait drains the descriptor";
    EXPECT_EQ(child.Ask("epoll 50"), "epoll 0");
    EXPECT_EQ(child.Exit(), 0);
  }
}

// A signal set while the owner waits for the sender of the one it has
// just consumed may lose its byte to the drain that follows: the owner
// queues one itself, so the pending signal still shows on the descriptor.
TEST_F(WakeupEventTest, ASignalSetWhileTheOwnerWaitsForASenderKeepsTheDescriptorReadable) {
  WakeupEvent event;
  ASSERT_EQ(event.Create(), 0);
  int fd = -1;
  ASSERT_EQ(event.EnterDescriptorMode(&fd), 0);
  EventCell* cell = CellOf(event.handle());
  uint32_t index = 0, generation = 0;
  ASSERT_TRUE(DecodeEventHandle(event.handle(), &index, &generation));
  ServerEventLink link;
  ASSERT_EQ(link.Connect(static_cast<uint32_t>(getpid()), event.handle()), 0);
  // A signal whose sender is still busy: its bit is set, its byte not yet.
  std::atomic_ref<uint32_t>(cell->senders).fetch_add(1);
  ASSERT_TRUE(SignalCellIfOwned(cell, static_cast<uint32_t>(getpid()), generation).set_now);
  std::thread sender([&] {
    // Once the owner waits for it, a second signal lands (with its byte),
    // and only then does the first sender finish, without a byte.
    const int64_t deadline = NowMs() + 10000;
    while ((Load(cell->senders) & 0x80000000u) == 0 && NowMs() < deadline) {
    }
    EXPECT_EQ(link.Signal(), 0);
    if ((std::atomic_ref<uint32_t>(cell->senders).fetch_sub(1) & 0x80000000u) != 0) {
      FutexWake(&cell->senders, 1);
    }
  });
  EXPECT_EQ(event.Wait(0), 0);
  sender.join();
  EXPECT_TRUE(IsCellSignalled(cell));
  EXPECT_TRUE(Readable(fd)) << "a pending signal with a quiet descriptor";
  EXPECT_EQ(event.Wait(0), 0);
  EXPECT_FALSE(Readable(fd)) << "the second wait took the signal and its bytes";
  EXPECT_EQ(event.Wait(0), kWaitTimeout);
}

TEST_F(WakeupEventTest, ReleaseFreesTheSocketName) {
  WakeupEvent event;
  ASSERT_EQ(event.Create(), 0);
  int fd = -1;
  ASSERT_EQ(event.EnterDescriptorMode(&fd), 0);
  int again = -1;
  ASSERT_EQ(event.EnterDescriptorMode(&again), 0);
  EXPECT_EQ(again, fd);
  const std::string name = WakeSocketName(prefix_.prefix(), event.handle());
  WakeSocket other;
  EXPECT_EQ(other.Bind(name), kErrorAlreadyExists);
  event.Release();
  EXPECT_EQ(event.descriptor(), -1);
  EXPECT_EQ(other.Bind(name), 0);
}

TEST(WakeSocket, DrainEmptiesAQueueLongerThanOneBatch) {
  ScopedIpcPrefix prefix;
  const std::string name = WakeSocketName(prefix.prefix(), 0x00010001u);
  WakeSocket socket;
  ASSERT_EQ(socket.Bind(name), 0);
  WakeSender sender;
  // A full queue counts as delivered: every send reports success.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(sender.SendWakeByte(name), 0);
  ASSERT_TRUE(Readable(socket.fd()));
  socket.Drain();
  EXPECT_FALSE(Readable(socket.fd()));
  socket.Close();
  EXPECT_EQ(sender.SendWakeByte(name), kErrorFileNotFound) << "nobody bound";
}

TEST(WakeSocket, DrainCountsOnlyTheSignallersBytes) {
  ScopedIpcPrefix prefix;
  const std::string name = WakeSocketName(prefix.prefix(), 0x00010001u);
  WakeSocket socket;
  ASSERT_EQ(socket.Bind(name), 0);
  WakeSender sender;
  struct Case {
    int from_signallers, from_owner;
  };
  // Each kind alone and mixed, within the queue's ten datagrams.
  const Case cases[] = {{0, 0}, {1, 0}, {0, 1}, {2, 3}, {4, 1}, {5, 5}};
  for (const Case& c : cases) {
    for (int i = 0; i < c.from_owner; ++i) ASSERT_EQ(sender.SendWakeByte(name, kOwnerWakeByte), 0);
    for (int i = 0; i < c.from_signallers; ++i) ASSERT_EQ(sender.SendWakeByte(name), 0);
    EXPECT_EQ(socket.Drain(), static_cast<uint32_t>(c.from_signallers))
        << c.from_signallers << " + " << c.from_owner;
    EXPECT_FALSE(Readable(socket.fd()));
  }
}

// ---- the table of cells ----

TEST_F(WakeupEventTest, AllCellsCanBeClaimedAndNoHandleIsZero) {
  std::vector<std::unique_ptr<WakeupEvent>> events;
  events.reserve(kEventCellCount);
  std::vector<bool> seen(kEventCellCount + 1, false);
  for (uint32_t i = 0; i < kEventCellCount; ++i) {
    auto event = std::make_unique<WakeupEvent>();
    ASSERT_EQ(event->Create(), 0) << "claim " << i;
    const uint32_t handle = event->handle();
    ASSERT_NE(handle, 0u);
    ASSERT_NE(handle >> 16, 0u);
    const uint32_t number = handle & 0xFFFFu;
    ASSERT_FALSE(seen[number]) << "cell " << number << " given out twice";
    seen[number] = true;
    events.push_back(std::move(event));
  }
  WakeupEvent one_more;
  EXPECT_EQ(one_more.Create(), kErrorNotEnoughMemory);
  // A freed cell is found wherever the search starts.
  const uint32_t freed = events[12345]->handle() & 0xFFFFu;
  events[12345].reset();
  ASSERT_EQ(one_more.Create(), 0);
  EXPECT_EQ(one_more.handle() & 0xFFFFu, freed);
}

KREL_CHILD_MAIN(claim_many_child) {
  // args: how many; prints the cell numbers of its claims on one line
  std::vector<std::unique_ptr<WakeupEvent>> events;
  const int count = std::stoi(args[0]);
  for (int i = 0; i < count; ++i) {
    events.push_back(std::make_unique<WakeupEvent>());
    if (events.back()->Create() != 0) return 2;
    std::printf("%u ", events.back()->handle() & 0xFFFFu);
  }
  std::printf("\n");
  std::fflush(stdout);
  sleep(60);  // holds its claims until the parent, done reading, kills it
  return 0;
}

TEST_F(WakeupEventTest, ConcurrentClaimsNeverShareACell) {
  const int per_claimer = 400;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < 2; ++i) {
    children.push_back(std::make_unique<ChildProcess>("claim_many_child",
                                                      std::vector<std::string>{std::to_string(per_claimer)}));
  }
  // Threads of one process share one open file description, whose locks
  // never conflict: only the process's own table keeps them apart.
  std::vector<std::vector<std::unique_ptr<WakeupEvent>>> mine(4);
  std::vector<std::thread> threads;
  for (auto& list : mine) {
    threads.emplace_back([&list] {
      for (int i = 0; i < per_claimer; ++i) {
        list.push_back(std::make_unique<WakeupEvent>());
        if (list.back()->Create() != 0) list.pop_back();
      }
    });
  }
  for (auto& t : threads) t.join();

  std::multiset<uint32_t> numbers;
  for (auto& list : mine) {
    EXPECT_EQ(list.size(), static_cast<size_t>(per_claimer));
    for (auto& event : list) numbers.insert(event->handle() & 0xFFFFu);
  }
  for (auto& child : children) {
    std::istringstream line(child->ReadLine());
    uint32_t number = 0;
    int count = 0;
    while (line >> number) {
      numbers.insert(number);
      ++count;
    }
    EXPECT_EQ(count, per_claimer);
  }
  const std::set<uint32_t> distinct(numbers.begin(), numbers.end());
  EXPECT_EQ(distinct.size(), numbers.size()) << "a cell was claimed twice";
  EXPECT_EQ(numbers.size(), static_cast<size_t>(per_claimer) * 6);
}

// ---- the events object ----

TEST(EventObjectLifetime, TheLastUserRemovesTheObject) {
  struct Case {
    const char* what;
    bool child_joins;
    bool child_is_killed;
    bool parent_stays;
    bool left_behind;  // after the child ends, before the parent lets go
  };
  const Case cases[] = {
      {"one process alone", false, false, true, true},
      {"a child leaves first", true, false, true, true},
      {"the child is the last user and exits", true, false, false, false},
      {"the last user is killed", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedIpcPrefix prefix;
    ScopedTempDir dir;
    {
      auto table = std::make_unique<std::shared_ptr<EventTable>>();
      ASSERT_EQ(EventTable::Acquire(table.get()), 0);
      EXPECT_TRUE(ObjectExists());
      if (c.child_joins) {
        SubscriberChild child(dir.path());
        ASSERT_EQ(child.create_result(), 0);
        if (!c.parent_stays) table.reset();
        EXPECT_TRUE(ObjectExists());
        if (c.child_is_killed) {
          child.process().Kill(SIGKILL);
          child.process().Wait();
        } else {
          EXPECT_EQ(child.Exit(), 0);
        }
      }
      EXPECT_EQ(ObjectExists(), c.left_behind);
    }
    if (c.left_behind && !c.parent_stays) {
      // Left by a crash: the next user adopts the ready object, then, being
      // the last, removes it.
      std::shared_ptr<EventTable> next;
      ASSERT_EQ(EventTable::Acquire(&next), 0);
      EXPECT_FALSE(next->object().created());
    }
    EXPECT_FALSE(ObjectExists());
  }
}

// An object as a creator leaves it when it dies half-way.
void LeaveUnreadyObject(bool full_size) {
  const std::string name = SharedObjectName(std::getenv("KREL_IPC_PREFIX"), kEventObjectName);
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  if (full_size) {
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kEventObjectSize)), 0);
  }
  close(fd);
}

TEST(EventObjectLifetime, AnObjectLeftWithoutReadyWordIsReplaced) {
  for (bool full_size : {false, true}) {
    SCOPED_TRACE(full_size ? "full size, ready word 0" : "size 0");
    ScopedIpcPrefix prefix;
    LeaveUnreadyObject(full_size);
    struct stat before;
    ASSERT_EQ(stat(ShmPath().c_str(), &before), 0);
    std::shared_ptr<EventTable> table;
    ASSERT_EQ(EventTable::Acquire(&table), 0);
    EXPECT_TRUE(table->object().created());
    struct stat after;
    ASSERT_EQ(stat(ShmPath().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(table->object().header()->ready, 1u);
    WakeupEvent event;
    EXPECT_EQ(event.Create(), 0);
  }
}

// A creator at work: holds the object's lifetime lock exclusive and never
// writes the ready word.
KREL_CHILD_MAIN(stalled_creator_child) {
  (void)args;
  const std::string name = SharedObjectName(std::getenv("KREL_IPC_PREFIX"), kEventObjectName);
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return 2;
  int32_t error = 0;
  if (TryLockByte(fd, kLifetimeLockOffset, ByteLock::kExclusive, &error) != LockAttempt::kTaken) return 3;
  std::printf("holding\n");
  std::fflush(stdout);
  sleep(60);
  return 0;
}

TEST(EventObjectLifetime, AnOpenerWaitsBoundedForACreatorAtWork) {
  ScopedIpcPrefix prefix;
  ChildProcess creator("stalled_creator_child");
  ASSERT_EQ(creator.ReadLine(), "holding");
  std::shared_ptr<EventTable> table;
  const int64_t start = NowMs();
  EXPECT_EQ(EventTable::Acquire(prefix.prefix(), 300, &table), kErrorTimeout);
  const int64_t waited = NowMs() - start;
  EXPECT_GE(waited, 300);
  EXPECT_LT(waited, 5000);
  // The creator dies: its object, never made ready, is replaced.
  creator.Kill(SIGKILL);
  creator.Wait();
  ASSERT_EQ(EventTable::Acquire(prefix.prefix(), 300, &table), 0);
  EXPECT_TRUE(table->object().created());
}

// /dev/shm is open to every user: whatever one plants under the events
// object's name (a FIFO, a symbolic link, a folder) is refused at once,
// never waited on or followed, and nothing is made in its place. Should
// an open wait on the FIFO, a writer opening its other end lets it go on,
// so that the test fails instead of hanging.
TEST(EventObjectAccess, WhatIsPlantedUnderTheNameIsRefusedAtOnce) {
  struct Case {
    const char* what;
    int (*plant)(const char* path);
  };
  const Case cases[] = {
      {"FIFO", [](const char* path) { return mkfifo(path, 0666); }},
      {"link to a file elsewhere", [](const char* path) { return symlink("/etc/hostname", path); }},
      {"folder", [](const char* path) { return mkdir(path, 0777); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedIpcPrefix prefix;
    const std::string path = ShmPath();
    ASSERT_EQ(c.plant(path.c_str()), 0) << std::strerror(errno);
    std::thread opener;
    std::atomic<bool> done{false};
    int32_t result = 0;
    opener = std::thread([&] {
      std::unique_ptr<EventObject> object;
      result = EventObject::Open(prefix.prefix(), 1000, &object);
      done = true;
    });
    const int64_t start = NowMs();
    while (!done && NowMs() - start < 5000) usleep(1000);
    if (!done) {
      ADD_FAILURE() << "the open waited on what was planted";
      const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
    }
    opener.join();
    EXPECT_NE(result, 0);
    EXPECT_NE(result, kErrorTimeout) << "refused only after the whole wait";
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << "what was planted was removed";
    EXPECT_FALSE(S_ISREG(st.st_mode));
    if (S_ISDIR(st.st_mode)) {
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
}

TEST(EventObjectAccess, ModeAndGroupFollowTheSettings) {
  char own_group[256] = {};
  {
    struct group entry;
    struct group* found = nullptr;
    char buffer[16384];
    ASSERT_EQ(getgrgid_r(getegid(), &entry, buffer, sizeof buffer, &found), 0);
    ASSERT_NE(found, nullptr);
    std::snprintf(own_group, sizeof own_group, "%s", found->gr_name);
  }
  struct Case {
    const char* group;  // $KREL_SUBSCRIPTION_GROUP; nullptr: unset
    int32_t result;
    mode_t mode;
  };
  const Case cases[] = {
      {nullptr, 0, 0666},
      {"", 0, 0666},
      {own_group, 0, 0660},
      {"krel-no-such-group-x", kErrorNoSuchGroup, 0},
  };
  // The mode must not depend on the creator's umask.
  const mode_t old_umask = umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group == nullptr ? "(unset)" : c.group);
    ScopedIpcPrefix prefix;
    ScopedEnv group("KREL_SUBSCRIPTION_GROUP", c.group);
    std::shared_ptr<EventTable> table;
    ASSERT_EQ(EventTable::Acquire(&table), c.result);
    if (c.result != 0) {
      EXPECT_FALSE(ObjectExists());
      continue;
    }
    struct stat info;
    ASSERT_EQ(stat(ShmPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.mode);
    if (c.mode == 0660) {
      EXPECT_EQ(info.st_gid, getegid());
    }
  }
  umask(old_umask);
}

TEST(EventObjectAccess, PrefixesThatCannotNameAnObjectAreRefused) {
  struct Case {
    std::string prefix;
    int32_t result;
  };
  const Case cases[] = {
      {"krtest/escape_", kErrorInvalidName},
      {std::string(255, 'p'), kErrorFilenameTooLong},
  };
  for (const Case& c : cases) {
    std::shared_ptr<EventTable> table;
    EXPECT_EQ(EventTable::Acquire(c.prefix, 100, &table), c.result) << c.prefix.substr(0, 20);
    EXPECT_EQ(table, nullptr);
  }
}

TEST(EventObjectAccess, CreatedSparseWithTheDocumentedLayout) {
  ScopedIpcPrefix prefix;
  WakeupEvent event;
  ASSERT_EQ(event.CreateFrom(40000), 0);
  struct stat info;
  ASSERT_EQ(stat(ShmPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_size, static_cast<off_t>(kEventObjectSize));
  // The header page and the one page of the claimed cell, not 4 MiB.
  EXPECT_LE(static_cast<int64_t>(info.st_blocks) * 512, 4 * 4096);
  std::shared_ptr<EventTable> table;
  ASSERT_EQ(EventTable::Acquire(&table), 0);
  const EventObjectHeader* header = table->object().header();
  EXPECT_EQ(header->magic, kEventObjectMagic);
  EXPECT_EQ(header->cell_count, kEventCellCount);
  EXPECT_EQ(header->cells_offset, kEventHeaderSize);
  EXPECT_EQ(header->claim_hint, 40001u) << "the next claim starts after the last one";
  const uint32_t index = (event.handle() & 0xFFFFu) - 1;
  EXPECT_EQ(index, 40000u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(table->cell(index)) -
                reinterpret_cast<const uint8_t*>(header),
            static_cast<ptrdiff_t>(kEventHeaderSize + index * sizeof(EventCell)));
  // Claim locks: one byte per cell, contiguous, past the end of the data.
  EXPECT_EQ(CellLockOffset(0), static_cast<off_t>(kEventObjectSize));
  EXPECT_EQ(CellLockOffset(index) - CellLockOffset(0), static_cast<off_t>(index));
  bool claimed = false;
  ASSERT_EQ(IsByteLockedByOthers(table->object().fd(), CellLockOffset(index), &claimed), 0);
  EXPECT_FALSE(claimed) << "this process's own claim";
  EXPECT_EQ(table->cell(index)->owner_pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(table->cell(kEventCellCount), nullptr);
}

// ---- the spin before blocking ----

TEST(WaitSpin, ReadFromTheEnvironment) {
  struct Case {
    const char* value;
    uint32_t spin;
  };
  const Case cases[] = {{nullptr, 0}, {"", 0},   {"25", 25},          {"abc", 0},
                        {"-5", 0},    {"7x", 0}, {"4294967296", 0}, {"4294967295", 4294967295u}};
  for (const Case& c : cases) {
    ScopedEnv spin("KREL_WAIT_SPIN_US", c.value);
    EXPECT_EQ(WaitSpinFromEnvironment(), c.spin) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(WakeupEventTest, ASpinLongerThanTheTimeoutEndsWithIt) {
  ScopedEnv spin("KREL_WAIT_SPIN_US", "5000000");
  WakeupEvent event;
  ASSERT_EQ(event.Create(), 0);
  const int64_t start = NowMs();
  EXPECT_EQ(event.Wait(50), kWaitTimeout);
  EXPECT_LT(NowMs() - start, 2000);
  ServerEventLink link;
  ASSERT_EQ(link.Connect(getpid(), event.handle()), 0);
  ASSERT_EQ(link.Signal(), 0);
  EXPECT_EQ(event.Wait(1000), 0) << "a spinning wait takes the signal";
}

}  // namespace
}  // namespace krel::platform
