// The per-process trace logger.
//
// Two levels, "Errors" (0) and "Information" (1), each switched on per
// executable in the registry. Lines go to <KREL_LOGS_PATH>/Subscriptions/
// <exe>_<pid>.log, one open-write-close per line. With KREL_LOGS_PATH not
// defined nothing can be written, so nothing else is done either: no
// registry read, no system call; a call only checks, with three loads,
// whether the environment may have changed since set-up last found the
// variable missing, and tries set-up again when it has. The levels are
// read once the variable is defined and are fixed from then on. Nothing
// here fails or throws towards the caller.
//
// One instance serves the process (see trace.h); tests make their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace krel {

class QvDebugLogger {
 public:
  // Level indexes of m_levelOn and of ReadRegistry.
  static constexpr int kErrors = 0;
  static constexpr int kInformation = 1;

  // Takes the process id and the executable's base name; both levels off,
  // not initialised. `environment` is where the logger notes the
  // environment it found without KREL_LOGS_PATH (see MayLog); null: a
  // member of its own.
  explicit QvDebugLogger(platform::EnvironmentMark* environment = nullptr);
  virtual ~QvDebugLogger();
  QvDebugLogger(const QvDebugLogger&) = delete;
  QvDebugLogger& operator=(const QvDebugLogger&) = delete;

  // Information-level line: set-up when not yet done, then, only when the
  // level is on, `text` logged with code 0.
  void Information(const char* text) noexcept;
  // The same for the text `prefix` + `name`, joined only when it is logged.
  void Information(const char* prefix, const char* name) noexcept;
  // Error-level line: set-up when not yet done, then, only when the level is
  // on, `text` logged with `code`.
  void Error(const char* text, int32_t code) noexcept;

  // Lazy set-up: KREL_LOGS_PATH first; when it is defined, both level
  // switches from the registry and the log file's path, and set-up is
  // complete (never repeated). When it is not, nothing else is read.
  // Safe to call from several threads at once.
  void Init() noexcept;
  // Whether a call must go on to set-up or to its level test: true once
  // set-up has completed, and while it has not, only when the environment
  // may have changed since set-up last found KREL_LOGS_PATH undefined.
  // No system call.
  bool MayLog() const {
    return m_initialized.load(std::memory_order_acquire) || m_environment->MayHaveChanged();
  }
  // Reads level switch `level` (kErrors or kInformation) from the registry;
  // anything missing, too long or not "ON" in any case leaves it off.
  void ReadRegistry(int level) noexcept;
  // Composes one line of `text` and `code` and appends it to the log file,
  // whatever the level switches say.
  void Log(const char* text, int32_t code) noexcept;
  // `code` as text: the names of a few HRESULTs, the library's message for
  // -2999 to -2000, else the system's text or the signed decimal value.
  static std::string GetResultText(int32_t code);

  // The base name of an executable path: the text after the last '/', cut
  // at the last '.' that follows it.
  static std::string ExecutableBaseName(std::string_view path);

  bool IsLevelOn(int level) const { return m_levelOn[level].load(std::memory_order_relaxed); }
  bool IsInitialized() const { return m_initialized.load(std::memory_order_acquire); }
  // The log file's path; empty until set-up has completed.
  std::string LogFile() const;
  const std::string& ExeName() const { return m_exeName; }
  uint32_t ProcessId() const { return m_processId; }

 private:
  // The line of `text` and `code`, written when set-up has completed.
  void WriteLine(const char* text, int32_t code);

  // Full path of this process's log file; empty means no file output.
  // Written only by Init under m_lock, before m_initialized is set, and
  // fixed from then on, so a reader that saw m_initialized needs no lock.
  std::string m_logFile;
  // Base name of the process's executable: no folder, no extension.
  std::string m_exeName;
  // Id of the current process, taken at construction.
  uint32_t m_processId;
  // Level switches, index 0 "Errors", index 1 "Information"; read without
  // the lock (a relaxed load is a plain load).
  std::atomic<bool> m_levelOn[2];
  // Set (release) when Init has completed.
  std::atomic<bool> m_initialized;
  // The environment as Init last found it without KREL_LOGS_PATH: the
  // caller's, or m_ownEnvironment.
  platform::EnvironmentMark m_ownEnvironment;
  platform::EnvironmentMark* m_environment;
  // Serialises Init and the writing of lines: held from the clock read
  // until the file is closed, so lines are whole and in time order.
  mutable std::mutex m_lock;
  // While the log file cannot be opened, lines before this monotonic time
  // (ns) are dropped without composing them: a folder that cannot be
  // written costs a caller one clock read, and the open is tried again once
  // a second.
  std::atomic<int64_t> m_retryAfterNs;
};

}  // namespace krel
