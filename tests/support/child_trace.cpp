/*
 * Sets up a folder, a registry file and environment variables that make a child trace, then picks
 * its log apart. A ChildTrace has to exist before the child starts, because the child takes its
 * settings from the inherited environment. LogOf then fetches the log by pid, TraceTexts strips
 * the line prefixes, and CallsOf groups the remaining texts by call.
 */
#include "support/child_trace.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "diag/QvDebugLogger.h"
#include "platform/process.h"
#include "support/file_text.h"

namespace krel::test {
namespace {

// The name the logger gives this executable's key and log files.
std::string ExecutableName() {
  std::string path;
  if (platform::ProcessExecutablePath(platform::CurrentProcessId(), &path) != 0) return {};
  return QvDebugLogger::ExecutableBaseName(path);
}

std::string WriteRegistry(const std::string& path, bool information) {
  // The stream is a temporary, so the file is complete and closed when this statement ends, before
  // a child can look for it.
  std::ofstream(path) << "[SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\"
                         "Logging\\"
                      << ExecutableName() << "]\nErrors=ON\nInformation="
                      << (information ? "ON" : "OFF") << "\n";
  return path;
}

}  // namespace

// Members are initialized in the order the class declares them: the folder must exist before the
// registry file is written into it, and registry_ before its c_str() is taken.
ChildTrace::ChildTrace(bool information)
    : registry_(WriteRegistry(folder_.path() + "/registry.ini", information)),
      registry_env_("KREL_REGISTRY_FILE", registry_.c_str()),
      logs_env_("KREL_LOGS_PATH", folder_.path().c_str()),
      group_env_("TALVEN_GROUP_NAME", nullptr),
      version_env_("KRELIUM_VERSION", nullptr) {}

// Parent and child run the same executable, so the parent's own base name also fits the child's
// log.
std::string ChildTrace::LogOf(pid_t pid) const {
  return FileText(folder_.path() + "/Subscriptions/" + ExecutableName() + "_" +
                  std::to_string(pid) + ".log");
}

std::vector<std::string> TraceTexts(const std::string& log) {
  // user (tid) date time text
  static const std::regex line(R"(^\S+ \(\d+\) \S+ \S+ (.*)$)");
  std::vector<std::string> texts;
  std::istringstream in(log);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    // "u (7) d t Entering F: S_OK" becomes "Entering F: S_OK".
    texts.push_back(std::regex_match(text, m, line) ? std::string(m[1]) : "<malformed> " + text);
  }
  return texts;
}

std::vector<std::vector<std::string>> CallsOf(const std::vector<std::string>& texts,
                                              const std::string& function) {
  const std::string entered = "Entering " + function + ": S_OK";
  const std::string left = "Leaving " + function + ": S_OK";
  std::vector<std::vector<std::string>> calls;
  bool inside = false;
  for (const std::string& text : texts) {
    if (text == entered) {
      calls.emplace_back();
      inside = true;
    }
    // Runs before the exit test so that the exit line joins its call. Lines between calls are
    // dropped, and a call without an exit line runs on to the next entry line or the end.
    if (inside) calls.back().push_back(text);
    if (text == left) inside = false;
  }
  return calls;
}

}  // namespace krel::test
