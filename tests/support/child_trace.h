// Trace lines of child processes, caught in a temporary folder.
//
// The logger reads its switches once per process, so a test that wants to
// see what a call traces runs it in a child started while a ChildTrace is
// alive: the child inherits a registry file that switches the levels on
// for this test executable and a log folder of the test's own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/test_env.h"

namespace krel::test {

class ChildTrace {
 public:
  // Errors are always on; Information-level lines only when asked for.
  explicit ChildTrace(bool information = false);

  // Everything the child with this pid traced.
  std::string LogOf(pid_t pid) const;

 private:
  ScopedTempDir folder_;
  std::string registry_;
  ScopedEnv registry_env_;
  ScopedEnv logs_env_;
  ScopedEnv group_env_;
  ScopedEnv version_env_;
};

// The texts of a log's trace lines, without user, thread, date and time;
// a line of any other form comes back as "<malformed> LINE".
std::vector<std::string> TraceTexts(const std::string& log);

// The lines of each call of `function` among `texts`, from its entry line
// to its exit line.
std::vector<std::vector<std::string>> CallsOf(const std::vector<std::string>& texts,
                                              const std::string& function);

}  // namespace krel::test
