// The server's closer of cache objects: objects handed over are destroyed
// off the caller's thread, Drain waits for them, and a child made by fork
// closes them itself without waiting for a thread it does not have.
#include "manager/cache_closer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace krel {
namespace {

// Records the thread that destroyed it.
struct Witness {
  explicit Witness(std::atomic<std::thread::id>* destroyed_by) : destroyed_by_(destroyed_by) {}
  ~Witness() { destroyed_by_->store(std::this_thread::get_id()); }
  std::atomic<std::thread::id>* destroyed_by_;
};

CacheCloser::Objects OneWitness(std::atomic<std::thread::id>* destroyed_by) {
  CacheCloser::Objects objects;
  objects.push_back(std::make_shared<Witness>(destroyed_by));
  return objects;
}

TEST(CacheCloser, ObjectsGoOffTheCallersThreadAndDrainWaitsForThem) {
  CacheCloser closer;
  for (int round = 0; round < 3; ++round) {
    std::atomic<std::thread::id> destroyed_by{};
    CacheCloser::Objects objects = OneWitness(&destroyed_by);
    closer.Hand(&objects);
    EXPECT_TRUE(objects.empty());
    closer.Drain();
    EXPECT_NE(destroyed_by.load(), std::thread::id{}) << "not destroyed by the time Drain returned";
    EXPECT_NE(destroyed_by.load(), std::this_thread::get_id()) << "destroyed on the caller's thread";
  }
}

// A child made by fork while the parent's closer runs: its Hand closes on
// the caller's thread, and Drain and the closer's end return at once.
TEST(CacheCloser, AForkedChildClosesItselfAndNeverWaitsForTheParentsThread) {
  CacheCloser closer;
  std::atomic<std::thread::id> parent_object{};
  CacheCloser::Objects objects = OneWitness(&parent_object);
  closer.Hand(&objects);
  closer.Drain();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<std::thread::id> destroyed_by{};
    CacheCloser::Objects mine = OneWitness(&destroyed_by);
    closer.Hand(&mine);
    const bool closed_here = destroyed_by.load() == std::this_thread::get_id();
    closer.Drain();
    closer.~CacheCloser();
    _exit(closed_here ? 0 : 3);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 500 && done == 0; ++i) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child hung in the closer";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's object was not closed by the child itself";
}

}  // namespace
}  // namespace krel
