// One opening of a named shared-memory object, and the lock that says the
// object is in use.
//
// A Windows kernel object vanishes with its last handle; a POSIX
// shared-memory name stays until someone removes it. The named objects of
// the library (the segment, the mutex object) get the Windows lifetime from
// open-file-description locks (fcntl F_OFD_SETLK, whole file), under these
// rules:
//
// - Every opening that uses an object holds a lock on its first byte (the
//   lifetime byte): shared while in use, exclusive while its creator still
//   makes it ready, or for a moment while someone checks that nobody else
//   uses it. Other bytes carry locks of other meanings (the segment's
//   server byte, shm_segment.h) and never conflict with these.
// - An object gets its name only when it is complete and locked: it is made
//   unnamed (O_TMPFILE in the shared-memory folder), sized, given its access
//   mode and locked, and only then linked to its name, which fails when the
//   name is taken. So a named object that nobody holds a lock on was left by
//   processes that died: it is stale.
// - A name is removed only by an opening that holds the exclusive lock on
//   the object and has checked that the name still refers to that object.
//   Two openings never hold the exclusive lock together, so a remover never
//   removes a newer object that took over the name.
// - The last user removes the name when it closes: its lock converts to
//   exclusive only when no other opening holds one. Two users closing at
//   once may each see the other's lock; so a user whose conversion fails
//   lets go of its lock and tries once more: the one that tries last finds
//   the other gone, so at least one of them removes the name.
// - /dev/shm is sticky: only the object's owner (or root) may remove its
//   name. A stale object another user made may therefore have to stay; the
//   next user of any uid then takes it over (Adopted below) instead of
//   failing on a name it cannot free.
//
// Locks belong to the open file description, and a mapping keeps that
// description alive, so a process that closed its descriptor but still maps
// the object keeps holding its lock; a process that dies drops all of its
// locks at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace krel::platform {

enum class ShmLock { kNone, kShared, kExclusive };

// The byte whose lock is an opening's use of the object.
inline constexpr off_t kLifetimeLockByte = 0;

// What RemoveNameIfUnused found.
enum class NameRemoval {
  kRemoved,      // the name is gone; this opening holds the exclusive lock
  kInUse,        // another opening holds a lock; nothing changed
  kNotNamed,     // the name no longer refers to this object; nothing changed
  kNotAllowed,   // unused, but this user may not remove the name (sticky
                 // folder, another owner); this opening holds the
                 // exclusive lock
};


class ShmFile {
 public:
  ShmFile() = default;
  ~ShmFile() { Close(); }
  ShmFile(ShmFile&& other) noexcept;
  ShmFile& operator=(ShmFile&& other) noexcept;
  ShmFile(const ShmFile&) = delete;
  ShmFile& operator=(const ShmFile&) = delete;

  // Makes an unnamed object of `size` zero bytes holding lock `lock`, with
  // the access mode of shared objects: 0660 and the group named by
  // $KREL_SUBSCRIPTION_GROUP when that is set (kErrorNoSuchGroup when the
  // group does not exist), else 0666.
  static int32_t CreateUnnamed(uint64_t size, ShmLock lock, ShmFile* out);
  // Opens the object named `entry` (a folder entry from IpcObjectEntry),
  // holding no lock yet. kErrorFileNotFound when there is none.
  static int32_t OpenNamed(const std::string& entry, ShmFile* out);

  // Gives an unnamed object the name `entry`; kErrorAlreadyExists when the
  // name is taken.
  int32_t Link(const std::string& entry);
  // Sets, converts or drops this opening's lock without waiting; kErrorBusy
  // when another opening's lock is in the way (the old lock then stays).
  int32_t SetLock(ShmLock kind);
  // Whether another opening holds a lock on the object.
  bool OthersHoldLock() const;
  // Whether another opening holds a lock on byte `byte` (true when the
  // system cannot tell).
  bool OthersHoldByte(off_t byte) const;
  // Whether the name still refers to this object.
  bool StillNamed() const;
  // Removes the name when no other opening holds a lock (see NameRemoval
  // for what this opening holds afterwards; on kInUse and kNotNamed its
  // earlier lock is back).
  NameRemoval RemoveNameIfUnused();
  // Takes, without waiting, an exclusive lock on byte `byte` (not the
  // lifetime byte) for as long as this opening lasts; kErrorBusy when
  // another opening holds it.
  int32_t LockByteExclusive(off_t byte);
  // Empties the object and gives it `size` zero bytes, all allocated.
  // REQUIRES: this opening holds the exclusive lifetime lock.
  int32_t Reset(uint64_t size) const;
  // Allocates [offset, offset + length) of the object's memory now, so that
  // using it later cannot fail. kErrorDiskFull when there is no room.
  int32_t Allocate(uint64_t offset, uint64_t length) const;
  // The object's size in bytes; 0 when it cannot be read.
  uint64_t Size() const;

  // What Close does to the name, without closing: for a process that
  // leaves while objects it never closed still hold the opening (its exit).
  // Nothing in a process that inherited the opening through fork.
  void RemoveNameAsLastUser();
  // Hands the descriptor to the caller, who from then on owns the opening
  // and its locks (they stay with the descriptor); this object forgets the
  // name and never removes it. -1 when there is no opening.
  int Release();
  // Closes the opening; the last user of a named object removes the name
  // first. An opening inherited through fork never removes the name: the
  // parent still uses the object through the same lock.
  void Close();

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  ShmLock lock() const { return lock_; }
  const std::string& entry() const { return entry_; }

 private:
  // the object's descriptor
  UniqueFd fd_;
  // the object's name in the shared-memory folder; empty while unnamed or
  // after this opening removed the name
  std::string entry_;
  // the lock this opening holds
  ShmLock lock_ = ShmLock::kNone;
  // the process that made this opening
  pid_t opener_ = -1;
};

// Opens the object named `entry` for use: on success `out` holds a shared
// lock on it. Waits, bounded, while the object is held exclusive (its
// creator is still making it ready, or someone is removing it). A stale
// object (no lock held by anybody) is removed and reported missing.
// Returns 0, kErrorFileNotFound, kErrorBusy when the exclusive hold
// outlasts the wait, kErrorAccessDenied for an object that a group is set
// for and that is not of it (shared_access.h), or another system code.
int32_t OpenInUse(const std::string& entry, ShmFile* out);

// Names the unnamed, locked object `fresh` `entry`, first removing a stale
// object of that name. A stale object this user may not remove is taken
// over instead: emptied, sized like `fresh`, and put in its place (still
// named, exclusive); not when a group is set and it is not of that group
// (kErrorAccessDenied). kErrorAlreadyExists when an object in use has it.
int32_t PublishReplacingStale(ShmFile* fresh, const std::string& entry);

}  // namespace krel::platform
