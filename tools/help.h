// The tool's help: the overview that giffilter --help prints, and each command's own.
#pragma once

#include <string>

extern const char USAGE[];

// The help of a command, or nullptr when there is no such command.
const char *FindHelp(const std::string &command);
