// The trace logger: level switches from the registry, one line per call
// appended to this process's own file.
#include "diag/QvDebugLogger.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "KrelSubAPI.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/log_file.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/win_errors.h"

namespace krel {
namespace {

constexpr const char kRegistryKeyFormat[] =
    "SOFTWARE\\Brenmark\\Krelium\\%s\\%s\\Subscriptions\\Logging\\%s";
constexpr const char* kLevelValueNames[2] = {"Errors", "Information"};
constexpr const char kLogSubfolder[] = "/Subscriptions";
constexpr const char kUnknownUser[] = "UnknownUser";

// Fixed buffers for texts from the environment and the registry. A text
// that does not fit is refused, never cut: a cut folder or key name would
// name something else.
constexpr size_t kLogFolderSize = 1024;
constexpr size_t kKeyPartSize = 256;
constexpr size_t kKeyPathSize = 256;
constexpr size_t kRegistryValueSize = 100;
constexpr size_t kUserNameSize = 256;
constexpr size_t kResultTextSize = 1024;

// A log file is emptied when a line takes it past this many bytes.
constexpr size_t kLogFileCap = 1024000;
// How long lines are dropped after the log file failed to open.
constexpr int64_t kReopenDelayNs = 1000000000;

bool EqualsOnIgnoringCase(const char* data) {
  return (data[0] == 'O' || data[0] == 'o') && (data[1] == 'N' || data[1] == 'n') &&
         data[2] == '\0';
}

}  // namespace

QvDebugLogger::QvDebugLogger(platform::EnvironmentMark* environment)
    : m_processId(platform::CurrentProcessId()),
      m_levelOn{false, false},
      m_initialized(false),
      m_environment(environment != nullptr ? environment : &m_ownEnvironment),
      m_retryAfterNs(0) {
  try {
    std::string path;
    if (platform::ProcessExecutablePath(m_processId, &path) == 0) {
      m_exeName = ExecutableBaseName(path);
    }
  } catch (...) {
    m_exeName.clear();
  }
}

QvDebugLogger::~QvDebugLogger() { m_initialized.store(false, std::memory_order_release); }

std::string QvDebugLogger::ExecutableBaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

std::string QvDebugLogger::LogFile() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_logFile;
}

void QvDebugLogger::Information(const char* text) noexcept {
  if (!MayLog()) return;
  if (!m_initialized.load(std::memory_order_acquire)) Init();
  if (!m_levelOn[kInformation].load(std::memory_order_relaxed)) return;
  try {
    WriteLine(text, 0);
  } catch (...) {
  }
}

void QvDebugLogger::Information(const char* prefix, const char* name) noexcept {
  if (!MayLog()) return;
  if (!m_initialized.load(std::memory_order_acquire)) Init();
  if (!m_levelOn[kInformation].load(std::memory_order_relaxed)) return;
  try {
    std::string text(prefix != nullptr ? prefix : "");
    text += name != nullptr ? name : "";
    WriteLine(text.c_str(), 0);
  } catch (...) {
  }
}

void QvDebugLogger::Error(const char* text, int32_t code) noexcept {
  if (!MayLog()) return;
  if (!m_initialized.load(std::memory_order_acquire)) Init();
  if (!m_levelOn[kErrors].load(std::memory_order_relaxed)) return;
  try {
    WriteLine(text, code);
  } catch (...) {
  }
}

void QvDebugLogger::Init() noexcept {
  std::lock_guard<std::mutex> hold(m_lock);
  // Another thread may have completed set-up while this one waited.
  if (m_initialized.load(std::memory_order_relaxed)) return;
  try {
    // Taken before the look-up, so that a variable defined in between
    // shows as a change at the next call.
    const platform::EnvironmentMark::Shape before = platform::EnvironmentMark::Current();
    char folder[kLogFolderSize];
    if (platform::CopyConfigVariable(platform::kLogsPathVariable, folder, sizeof folder) !=
        platform::ConfigCopy::kCopied) {
      // Nothing can be written, so the levels would never be used: they
      // are read once the variable is defined. Only now is the shape kept:
      // a call meanwhile must not take set-up for settled.
      m_logFile.clear();
      m_environment->Keep(before);
      return;
    }
    ReadRegistry(kErrors);
    ReadRegistry(kInformation);
    std::string path(folder);
    path += kLogSubfolder;
    platform::CreateFolder(path.c_str());
    path += '/';
    path += m_exeName;
    path += '_';
    path += std::to_string(m_processId);
    path += ".log";
    m_logFile = std::move(path);
    m_retryAfterNs.store(0, std::memory_order_relaxed);
    m_initialized.store(true, std::memory_order_release);
  } catch (...) {
    m_logFile.clear();
  }
}

void QvDebugLogger::ReadRegistry(int level) noexcept {
  if (level != kErrors && level != kInformation) return;
  // Decided in a local and stored once, so that a thread testing the switch
  // meanwhile never sees a level that is on blink off.
  bool on = false;
  char group[kKeyPartSize];
  char version[kKeyPartSize];
  const platform::ConfigCopy group_copy =
      platform::CopyConfigVariable(platform::kGroupNameVariable, group, sizeof group);
  const platform::ConfigCopy version_copy =
      platform::CopyConfigVariable(platform::kVersionVariable, version, sizeof version);
  if (group_copy == platform::ConfigCopy::kNotDefined) {
    std::strcpy(group, platform::kDefaultGroupName);
  }
  if (version_copy == platform::ConfigCopy::kNotDefined) {
    std::strcpy(version, platform::kDefaultVersion);
  }
  char key_path[kKeyPathSize];
  const int needed =
      std::snprintf(key_path, sizeof key_path, kRegistryKeyFormat, version, group,
                    m_exeName.c_str());
  if (group_copy != platform::ConfigCopy::kTooLong &&
      version_copy != platform::ConfigCopy::kTooLong && needed > 0 &&
      static_cast<size_t>(needed) < sizeof key_path) {
    platform::RegistryKey key;
    if (key.Open(key_path) == 0) {
      char data[kRegistryValueSize];
      uint32_t length = sizeof data;
      if (key.QueryValue(kLevelValueNames[level], data, &length) == 0) {
        on = EqualsOnIgnoringCase(data);
      }
      key.Close();
    }
  }
  m_levelOn[level].store(on, std::memory_order_relaxed);
}

std::string QvDebugLogger::GetResultText(int32_t code) {
  switch (static_cast<uint32_t>(code)) {
    case 0: return "S_OK";
    case 1: return "S_FALSE";
    case 0x80004003u: return "E_POINTER";
    case 0x80004005u: return "E_FAIL";
    case 0x8000FFFFu: return "E_UNEXPECTED";
    case 0x8007000Eu: return "E_OUTOFMEMORY";
    case 0x80070057u: return "E_INVALIDARG";
    default: break;
  }
  try {
    if (code >= -2999 && code <= -2000) {
      char text[kResultTextSize];
      LookupSubscriptionError(code, text, sizeof text);
      return text;
    }
    if (const char* system_text = platform::WinErrorMessage(code)) return system_text;
    return std::to_string(code);
  } catch (...) {
    return std::string();
  }
}

void QvDebugLogger::Log(const char* text, int32_t code) noexcept {
  if (!MayLog()) return;
  if (!m_initialized.load(std::memory_order_acquire)) Init();
  try {
    WriteLine(text, code);
  } catch (...) {
  }
}

void QvDebugLogger::WriteLine(const char* text, int32_t code) {
  // Before set-up has completed there is no file, so no line to compose.
  if (!m_initialized.load(std::memory_order_acquire)) return;
  if (platform::MonotonicNanoseconds() < m_retryAfterNs.load(std::memory_order_relaxed)) return;

  const std::string result = GetResultText(code);
  char user[kUserNameSize];
  if (!platform::CurrentUserName(user, sizeof user)) std::strcpy(user, kUnknownUser);

  std::string line;
  line.reserve(128 + std::strlen(text != nullptr ? text : "") + result.size());
  line += user;
  line += ' ';
  char thread_id[16];
  const auto [end, error] =
      std::to_chars(thread_id, thread_id + sizeof thread_id, platform::CurrentThreadId());
  if (error == std::errc()) {
    line += '(';
    line.append(thread_id, end);
    line += ") ";
  }

  std::lock_guard<std::mutex> hold(m_lock);
  const platform::SystemTime now = platform::LocalNow();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02d/%02d/%04d %02d:%02d:%02d.%03d", now.month, now.day,
                now.year, now.hour, now.minute, now.second, now.milliseconds);
  line += stamp;
  line += ' ';
  line += text != nullptr ? text : "";
  if (!result.empty()) {
    line += ": ";
    line += result;
  }
  line += '\n';
  if (!platform::AppendLine(m_logFile.c_str(), line.data(), line.size(), kLogFileCap)) {
    m_retryAfterNs.store(platform::MonotonicNanoseconds() + kReopenDelayNs,
                         std::memory_order_relaxed);
  }
}

}  // namespace krel
