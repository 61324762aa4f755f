// The reference text of each command, for `krelsub help COMMAND` and
// `krelsub COMMAND --help`, and the usage lines that usage errors repeat.
// doc/krelsub.1 says the same in the manual's form; a test holds the two
// together.
#pragma once

#include <string>

namespace krelsub {

// The whole reference of a command, beginning with its usage line; nullptr
// for a command that has none here (its one-line summary then stands in).
const char* CommandHelp(const char* command);
// What comes after the commands in `krelsub --help`: exit statuses and
// the environment.
const char* ToolHelpFooter();

// Writes "krelsub COMMAND: WHAT" and the command's usage line to standard
// error and returns 2, the exit status of a usage error.
int UsageError(const char* command, const std::string& what);

}  // namespace krelsub
