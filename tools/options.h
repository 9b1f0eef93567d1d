// The command line: the options, the commands and what each takes, parsed into one record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/quantise.h"
#include "tools/resize.h"

// The options that only some commands take, as bits of Options::given and CommandShape::takes.
constexpr unsigned TAKES_RECT = 1, TAKES_COLORS = 2, TAKES_NO_DITHER = 4, TAKES_BACKGROUND = 8, TAKES_JOBS = 16,
                   TAKES_FORMAT = 32, TAKES_PARTIAL = 64, TAKES_RESIZE = 128;
constexpr unsigned QUANTISE_OPTIONS = TAKES_COLORS | TAKES_NO_DITHER | TAKES_BACKGROUND;

struct Options {
    std::string modulePath;
    bool quiet = false;
    bool help = false;
    bool version = false;
    int cancelAt = -1;
    bool hasRect = false;
    uint16_t rect[4] = {};  // left, top, right, bottom as given
    bool partial = false;
    QuantiseSettings quantise;
    ResizeSpec resize;
    size_t jobs = 0;                     // 0: one a processor
    bool bmp = false;                    // read into a directory or to standard output writes BMP files
    unsigned given = 0;                  // TAKES_ bits of the options given
    std::vector<std::string> arguments;  // the command, then its arguments
};

struct CommandShape {
    const char *name;
    size_t fewest;  // arguments after the command
    size_t most;
    unsigned takes;  // TAKES_ bits
};

// The command of that name, or nullptr.
const CommandShape *FindCommand(const std::string &name);
// The first option given that the command does not take, or nullptr.
const char *OptionNotTaken(const CommandShape &shape, unsigned given);

// Options may stand anywhere among the arguments; "--" ends them. Returns -1 to go on, or an
// exit status.
int ParseOptions(int argc, char **argv, Options *options);
// A decimal number from low to high; false for anything else.
bool ParseNumber(const std::string &text, long low, long high, long *value);
// The message of a usage error on standard error; returns the exit status.
int UsageError(const std::string &message);
