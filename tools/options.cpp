// The command line, parsed with getopt_long into the options record.
#include "tools/options.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tools/report.h"
#include "tools/request_limits.h"

namespace {

// Options the tool takes; the short ones are their own codes.
enum OptionCode : int {
    OPT_HELP = 'h',
    OPT_QUIET = 'q',
    OPT_JOBS = 'j',
    OPT_MODULE = 256,
    OPT_RECT,
    OPT_CANCEL_AT,
    OPT_VERSION,
    OPT_COLORS,
    OPT_NO_DITHER,
    OPT_BACKGROUND,
    OPT_FORMAT,
    OPT_PARTIAL,
    OPT_RESIZE,
};

const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"quiet", no_argument, nullptr, OPT_QUIET},
    {"module", required_argument, nullptr, OPT_MODULE},
    {"rect", required_argument, nullptr, OPT_RECT},
    // Not in the help: lets tests stop an operation at a chosen percentage.
    {"cancel-at", required_argument, nullptr, OPT_CANCEL_AT},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"colors", required_argument, nullptr, OPT_COLORS},
    {"no-dither", no_argument, nullptr, OPT_NO_DITHER},
    {"background", required_argument, nullptr, OPT_BACKGROUND},
    {"jobs", required_argument, nullptr, OPT_JOBS},
    {"format", required_argument, nullptr, OPT_FORMAT},
    {"partial", no_argument, nullptr, OPT_PARTIAL},
    {"resize", required_argument, nullptr, OPT_RESIZE},
    {nullptr, 0, nullptr, 0},
};

// A bound on -j that no machine's processors reach, so that a mistyped number does not start
// threads by the million.
constexpr long MOST_JOBS = 1024;

const CommandShape COMMANDS[] = {
    {"probe", 1, SIZE_MAX, TAKES_JOBS},
    {"info", 1, SIZE_MAX, TAKES_JOBS},
    {"read", 2, SIZE_MAX, TAKES_RECT | TAKES_JOBS | TAKES_FORMAT | TAKES_PARTIAL | TAKES_RESIZE},
    {"write", 2, SIZE_MAX, TAKES_RECT | QUANTISE_OPTIONS | TAKES_JOBS | TAKES_RESIZE},
    {"fill", 3, 3, TAKES_RECT},
    {"demo", 0, 1, 0},
};

// The command the command line names, for the help hint of its usage errors; empty before one is
// known. Set while the options are parsed, on the main thread.
std::string usageCommand;

}  // namespace

int UsageError(const std::string &message) {
    const std::string help =
        usageCommand.empty() || usageCommand == "help" ? "giffilter --help" : "giffilter " + usageCommand + " --help";
    return ToolError(message + "\nTry '" + help + "' for more information.");
}

bool ParseNumber(const std::string &text, long low, long high, long *value) {
    if (text.empty() || text.size() > 11) return false;
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < low || n > high) return false;
    *value = n;
    return true;
}

namespace {

bool ParseRect(const std::string &text, uint16_t *rect) {
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t comma = text.find(',', start);
        if ((i < 3) != (comma != std::string::npos)) return false;
        const std::string part = text.substr(start, i < 3 ? comma - start : std::string::npos);
        long value = 0;
        if (part.empty() || part[0] < '0' || part[0] > '9' || !ParseNumber(part, 0, 0xFFFF, &value)) return false;
        rect[i] = static_cast<uint16_t>(value);
        start = comma + 1;
    }
    return true;
}

// "RRGGBB", or "#RRGGBB" for those who quote it.
bool ParseColour(const std::string &text, uint8_t *rgb) {
    const size_t start = !text.empty() && text[0] == '#' ? 1 : 0;
    if (text.size() != start + 6) return false;
    for (size_t i = start; i < text.size(); ++i) {
        if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    }
    const unsigned long value = std::strtoul(text.c_str() + start, nullptr, 16);
    rgb[0] = static_cast<uint8_t>(value >> 16);
    rgb[1] = static_cast<uint8_t>(value >> 8);
    rgb[2] = static_cast<uint8_t>(value);
    return true;
}

// "--quiet" for a long option's code, "-x" for a short character.
std::string OptionName(int code) {
    for (const option &entry : LONG_OPTIONS) {
        if (entry.name != nullptr && entry.val == code) return std::string("--") + entry.name;
    }
    return std::string("-") + static_cast<char>(code);
}

bool IsOptionCode(int code) {
    for (const option &entry : LONG_OPTIONS) {
        if (entry.name != nullptr && entry.val == code) return true;
    }
    return false;
}

bool IsNegativeNumber(const char *arg) { return arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9'; }

// Takes one option getopt_long has found. Returns -1 to go on, or an exit status.
int TakeOption(int code, const char *value, Options *options) {
    switch (code) {
    case OPT_HELP: options->help = true; break;
    case OPT_QUIET: options->quiet = true; break;
    case OPT_VERSION: options->version = true; break;
    case OPT_MODULE:
        if (*value == '\0') return UsageError("--module needs a path");
        options->modulePath = value;
        break;
    case OPT_RECT:
        // One rectangle a run: a second would otherwise quietly replace the first.
        if (options->hasRect) {
            return UsageError("--rect is given twice (" + RectText(options->rect) + ", then " + value +
                              "); a run takes one rectangle");
        }
        if (!ParseRect(value, options->rect)) {
            return UsageError(std::string("--rect ") + value + ": expected L,T,R,B, four numbers from 0 to 65535");
        }
        options->hasRect = true;
        options->given |= TAKES_RECT;
        break;
    case OPT_COLORS: {
        long colours = 0;
        if (!ParseNumber(value, 2, 256, &colours)) {
            return UsageError(std::string("--colors ") + value + ": expected a number of colours from 2 to 256");
        }
        options->quantise.colours = static_cast<int>(colours);
        options->given |= TAKES_COLORS;
        break;
    }
    case OPT_NO_DITHER:
        options->quantise.dither = false;
        options->given |= TAKES_NO_DITHER;
        break;
    case OPT_BACKGROUND:
        if (!ParseColour(value, options->quantise.background)) {
            return UsageError(std::string("--background ") + value + ": expected RRGGBB, six hexadecimal digits");
        }
        options->given |= TAKES_BACKGROUND;
        break;
    case OPT_JOBS: {
        long jobs = 0;
        if (!ParseNumber(value, 1, MOST_JOBS, &jobs)) {
            return UsageError(OptionName(code) + " " + value + ": expected a number of files from 1 to " +
                              std::to_string(MOST_JOBS));
        }
        options->jobs = static_cast<size_t>(jobs);
        options->given |= TAKES_JOBS;
        break;
    }
    case OPT_FORMAT:
        if (std::strcmp(value, "png") != 0 && std::strcmp(value, "bmp") != 0) {
            return UsageError(std::string("--format ") + value + ": expected png or bmp");
        }
        options->bmp = std::strcmp(value, "bmp") == 0;
        options->given |= TAKES_FORMAT;
        break;
    case OPT_PARTIAL:
        options->partial = true;
        options->given |= TAKES_PARTIAL;
        break;
    case OPT_RESIZE:
        if (options->resize.given) {
            return UsageError("--resize is given twice (" + ResizeText(options->resize) + ", then " + value +
                              "); a run takes one size");
        }
        if (!ParseResize(value, &options->resize)) {
            return UsageError(std::string("--resize ") + value +
                              ": expected WxH, Wx or xH (1 to 65535 pixels each) or a percentage from 1% to 100%");
        }
        options->given |= TAKES_RESIZE;
        break;
    case OPT_CANCEL_AT: {
        long percent = 0;
        if (!ParseNumber(value, 0, 100, &percent)) return UsageError("--cancel-at takes a percentage");
        options->cancelAt = static_cast<int>(percent);
        break;
    }
    default: return UsageError("unknown option " + OptionName(code));
    }
    return -1;
}

}  // namespace

int ParseOptions(int argc, char **argv, Options *options) {
    // "-": arguments come back in order as code 1, so options may follow the command. ":": a
    // missing value comes back as ':', told apart from an unknown option. The messages are ours.
    const char shortOptions[] = "-:hqj:";
    opterr = 0;
    // The first argument that names a command is taken as the command; an option's value that
    // happens to be a command's name is too rare to matter for a hint.
    for (int i = 1; i < argc && usageCommand.empty(); ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            if (i + 1 < argc && FindCommand(argv[i + 1]) != nullptr) usageCommand = argv[i + 1];
            break;
        }
        if (FindCommand(argv[i]) != nullptr || std::strcmp(argv[i], "help") == 0) usageCommand = argv[i];
    }
    while (true) {
        // "-5" is a fill value, not an option: take it before getopt_long reads it as one. Within
        // a cluster such as "-qh" optind still points at the cluster, which is no number.
        if (optind < argc && IsNegativeNumber(argv[optind])) {
            options->arguments.push_back(argv[optind++]);
            continue;
        }
        const int code = getopt_long(argc, argv, shortOptions, LONG_OPTIONS, nullptr);
        if (code == -1) break;
        if (code == 1) {
            options->arguments.push_back(optarg);
        } else if (code == ':') {
            return UsageError(OptionName(optopt) + " needs a value");
        } else if (code == '?') {
            // A known code here is a long option given "=value" that takes none; code 0 is a
            // long option that is unknown or an abbreviation of more than one.
            if (optopt != 0 && IsOptionCode(optopt)) return UsageError(OptionName(optopt) + " takes no value");
            return UsageError("unknown option " + (optopt != 0 ? OptionName(optopt) : std::string(argv[optind - 1])));
        } else {
            const int status = TakeOption(code, optarg, options);
            if (status >= 0) return status;
        }
    }
    // What follows "--".
    for (; optind < argc; ++optind) options->arguments.push_back(argv[optind]);
    return -1;
}

const CommandShape *FindCommand(const std::string &name) {
    for (const CommandShape &shape : COMMANDS) {
        if (name == shape.name) return &shape;
    }
    return nullptr;
}

const char *OptionNotTaken(const CommandShape &shape, unsigned given) {
    const struct {
        unsigned bit;
        const char *name;
    } names[] = {{TAKES_RECT, "--rect"},
                 {TAKES_COLORS, "--colors"},
                 {TAKES_NO_DITHER, "--no-dither"},
                 {TAKES_BACKGROUND, "--background"},
                 {TAKES_JOBS, "-j"},
                 {TAKES_FORMAT, "--format"},
                 {TAKES_PARTIAL, "--partial"},
                 {TAKES_RESIZE, "--resize"}};
    for (const auto &n : names) {
        if ((given & n.bit) != 0 && (shape.takes & n.bit) == 0) return n.name;
    }
    return nullptr;
}
