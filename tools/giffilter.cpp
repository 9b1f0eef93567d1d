// giffilter: a command-line host for the GIF filter module. It loads the module as any host does
// and turns GIF files into BMP or PNG files and back, one file or a batch on several threads.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/batch.h"
#include "tools/demo.h"
#include "tools/gif_facts.h"
#include "tools/image_files.h"
#include "tools/module.h"
#include "tools/output_file.h"
#include "tools/progress.h"
#include "tools/quantise.h"
#include "tools/report.h"
#include "tools/request_limits.h"

namespace {

const char USAGE[] =
    "Usage: giffilter [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Loads the GIF filter module and runs its operations on files.\n"
    "\n"
    "Commands:\n"
    "  probe FILE...                  tell GIF files from others\n"
    "  info FILE...                   width, height and depth of each file's first image\n"
    "  read IN.gif OUT.png|OUT.bmp    decode the first image into an indexed PNG or an 8-bit BMP\n"
    "  read IN.gif... DIR/            decode each file into DIR as NAME.png (or --format bmp)\n"
    "  write IN OUT.gif               encode a PNG, BMP or JPEG file as a GIF file, quantising\n"
    "                                 truecolour images to at most 256 colours\n"
    "  write IN... DIR/               encode each file into DIR as NAME.gif\n"
    "  fill IN.bmp OUT.bmp VALUE --rect L,T,R,B\n"
    "                                 set a rectangle of a 1-, 8- or 24-bit BMP to VALUE\n"
    "  demo [DIR]                     write, read back and compare a test picture in DIR\n"
    "  help [COMMAND]                 this text, or one command's\n"
    "\n"
    "An input of - is standard input; an output of - is standard output (read writes a PNG\n"
    "there, or a BMP with --format bmp), which must not be a terminal.\n"
    "\n"
    "Options:\n"
    "  --rect L,T,R,B   the inclusive rectangle of columns L to R and rows T to B, counted\n"
    "                   from the top left, corners in either order; it must lie inside the\n"
    "                   image (read, write, fill; once)\n"
    "  --partial        write what was decoded of an image whose data end or break before\n"
    "                   its last pixel, with a warning, rather than refuse it (read)\n"
    "  --colors N       quantise to at most N colours, 2 to 256 (write; default 256)\n"
    "  --no-dither      map each pixel to its nearest colour, without dithering (write)\n"
    "  --background RRGGBB\n"
    "                   the colour transparent pixels are laid over, in hexadecimal (write;\n"
    "                   default ffffff, white)\n"
    "  -j, --jobs N     work on N files at once, 1 to 1024 (read, write, info and probe with\n"
    "                   several files; default: the number of processors)\n"
    "  --format png|bmp what read writes into a directory or to standard output (default png)\n"
    "  --module PATH    load this module instead of the one built or installed with the tool\n"
    "  -q, --quiet      no progress bar, no summary lines and no notes\n"
    "  -h, --help       this text; after a command, that command's help\n"
    "  --version        the tool's version and the file of the module it loads\n"
    "\n"
    "Limits: the module reads and writes columns 0 to 4047 and rows 0 to 32767 of an image\n"
    "(4048 columns, 32768 rows), in rows of at most 65535 bytes; --rect takes the part of a\n"
    "larger image that fits, and info says which.\n"
    "\n"
    "An output is written under a temporary name in its folder and takes its name only once\n"
    "complete: a failure or Ctrl-C leaves a file already there as it was, and no temporary\n"
    "file. An output that is the input is refused. A progress bar is drawn on standard error\n"
    "when it is a terminal; it reaches 100% when the output is written.\n"
    "\n"
    "Exit status, the same in every command:\n"
    "  0  success\n"
    "  1  the module refused the file or the request (not a GIF file, a damaged one, an image\n"
    "     or a --rect beyond what it takes), or the work was cancelled; in a batch, any file\n"
    "     that was not converted\n"
    "  2  a usage error, or a file the tool cannot use: missing, unreadable, unwritable, or a\n"
    "     full disk\n";

// The batch forms, as read's and write's help ends.
#define BATCH_HELP                                                                              \
  "\n"                                                                                          \
  "With several inputs and a directory last, or a last argument that ends in /, each input\n"   \
  "becomes DIR/NAME.png (read; .bmp with --format bmp) or DIR/NAME.gif (write), NAME being\n"   \
  "the input's name without its extension; two inputs of one NAME, or an output that is one\n"  \
  "of the inputs, refuse the batch. -j N files are converted at once (default: the number of\n" \
  "processors), with one bar for the batch. An output is whole or not there. A file that is\n"  \
  "not converted gets one line with its reason, the others go on, and the exit status is 1.\n"

// The module's limits, as read's, write's and fill's help gives them.
#define LIMITS_HELP(verb)                                                                 \
  "\n"                                                                                    \
  "Limits: the module " verb                                                              \
  " columns 0 to 4047 and rows 0 to 32767 (4048 columns, 32768\n"                         \
  "rows), in rows of at most 65535 bytes, the stride of its request. A larger image is\n" \
  "refused, with the --rect that " verb " the part that fits.\n"

struct CommandHelp {
    const char *name;
    const char *text;
};

const CommandHelp COMMAND_HELP[] = {
    {"probe",
     "Usage: giffilter probe [-j N] FILE...\n"
     "\n"
     "Asks the module (GETBITMAPVALID) whether each file begins with a GIF signature and prints\n"
     "\"FILE: GIF\" or \"FILE: not GIF\". Exit status 0 when every file is a GIF file.\n"
     "-j N asks about N files at once; the lines still come in the files' order.\n"},
    {"info",
     "Usage: giffilter info [-j N] FILE...\n"
     "\n"
     "Asks the module whether each file is a GIF file (GETBITMAPVALID), as probe and read do,\n"
     "then prints the width, height and bits per pixel of its first image (GETBITMAPINFO), or\n"
     "why the module refused the file. A size the module cannot read whole is marked with the\n"
     "--rect that reads its part, and so are a version its read refuses and image data that end\n"
     "before the image does (walked by their lengths, not decoded).\n"
     "-j N reads N files at once; the lines still come in the files' order.\n"},
    {"read",
     "Usage: giffilter read IN.gif OUT.png|OUT.bmp [--rect L,T,R,B] [--partial]\n"
     "       giffilter read IN.gif - [--format png|bmp] [--rect L,T,R,B] [--partial]\n"
     "       giffilter read IN.gif... DIR/ [-j N] [--format png|bmp] [--rect L,T,R,B] [--partial]\n"
     "\n"
     "Decodes the first image of IN into an 8-bit bitmap and writes it with its palette: .png\n"
     "as an indexed PNG, .bmp as an 8-bit Windows bitmap file; other names are refused. As a\n"
     "host does, the tool asks the module whether IN is a GIF file (GETBITMAPVALID) and for its\n"
     "size (GETBITMAPINFO) before it decodes (READBITMAP).\n"
     "The first image's transparent colour (its graphic control extension) becomes the PNG's\n"
     "tRNS entry; a BMP keeps none, and a note says so.\n"
     "An image whose data end or break before its last pixel is refused, with no output;\n"
     "--partial writes what was decoded, the rest filled, and warns.\n"
     "With --rect only the rectangle is decoded and OUT holds the rectangle alone.\n" LIMITS_HELP("reads") BATCH_HELP},
    {"write",
     "Usage: giffilter write IN OUT.gif [--rect L,T,R,B] [--colors N] [--no-dither]\n"
     "                      [--background RRGGBB]\n"
     "       giffilter write IN - [options as above]\n"
     "       giffilter write IN... DIR/ [-j N] [options as above]\n"
     "\n"
     "Encodes a PNG, BMP or JPEG file as a GIF87a file (WRITEBITMAP); OUT must end in .gif. An\n"
     "indexed PNG (any bit depth) or an 8-bit BMP is written as it is, with its palette as the\n"
     "colour table. Truecolour and grey PNG files, 24- and 32-bit BMP files and JPEG files\n"
     "become at most 256 colours (--colors N, 2 to 256): an image of no more keeps its own\n"
     "exactly, any other is quantised with libimagequant, dithered unless --no-dither is given.\n"
     "GIF87a has no transparency: pixels that are not opaque are laid over --background RRGGBB\n"
     "(hexadecimal; default ffffff, white). With --rect only the rectangle is written; the\n"
     "colours are chosen for the whole image.\n" LIMITS_HELP("writes") BATCH_HELP},
    {"fill",
     "Usage: giffilter fill IN.bmp OUT.bmp VALUE --rect L,T,R,B\n"
     "\n"
     "Sets every pixel of the rectangle of a 1-, 8- or 24-bit uncompressed BMP to VALUE\n"
     "(zeroimage) and writes the result to OUT, which must end in .bmp. VALUE is 0 to 255: an\n"
     "index at 8 bits, a grey at 24 bits, and its lowest bit at 1 bit. The rectangle must lie\n"
     "inside the bitmap.\n"
     "\n"
     "Limits: the module fills columns 0 to 4047 (0 to 32383 of a 1-bit bitmap) and rows 0 to\n"
     "32767, in rows of at most 65535 bytes.\n"},
    {"demo",
     "Usage: giffilter demo [DIR]\n"
     "\n"
     "Draws a 256-colour test picture in memory, writes it to DIR/demo.gif (WRITEBITMAP), reads\n"
     "it back (READBITMAP), checks that pixels and palette are identical, writes DIR/demo.png and\n"
     "prints the sizes, the timings and the check's result. DIR (default: the current directory)\n"
     "must exist.\n"},
    {"help", "Usage: giffilter help [COMMAND]\n"},
};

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
    {nullptr, 0, nullptr, 0},
};

// The options that only some commands take, as bits of Options::given and CommandShape::takes.
constexpr unsigned TAKES_RECT = 1, TAKES_COLORS = 2, TAKES_NO_DITHER = 4, TAKES_BACKGROUND = 8, TAKES_JOBS = 16,
                   TAKES_FORMAT = 32, TAKES_PARTIAL = 64;
constexpr unsigned QUANTISE_OPTIONS = TAKES_COLORS | TAKES_NO_DITHER | TAKES_BACKGROUND;
// A bound on -j that no machine's processors reach, so that a mistyped number does not start
// threads by the million.
constexpr long MOST_JOBS = 1024;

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
    size_t jobs = 0;                     // 0: one a processor
    bool bmp = false;                    // read into a directory or to standard output writes BMP files
    unsigned given = 0;                  // TAKES_ bits of the options given
    std::vector<std::string> arguments;  // the command, then its arguments
};

const char *FindHelp(const std::string &command) {
    for (const CommandHelp &help : COMMAND_HELP) {
        if (command == help.name) return help.text;
    }
    return nullptr;
}

int UsageError(const std::string &message) { return ToolError(message + "\n(giffilter --help lists the commands)"); }

bool ParseNumber(const std::string &text, long low, long high, long *value) {
    if (text.empty() || text.size() > 11) return false;
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < low || n > high) return false;
    *value = n;
    return true;
}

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

// Options may stand anywhere among the arguments; "--" ends them. Returns -1 to go on, or an
// exit status.
int ParseOptions(int argc, char **argv, Options *options) {
    // "-": arguments come back in order as code 1, so options may follow the command. ":": a
    // missing value comes back as ':', told apart from an unknown option. The messages are ours.
    const char shortOptions[] = "-:hqj:";
    opterr = 0;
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

// Commands on several files go through all of them and exit with the worst status.
int Worse(int a, int b) { return a > b ? a : b; }

size_t Jobs(const Options &options) { return options.jobs != 0 ? options.jobs : ProcessorCount(); }

uint64_t FileBytes(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// An input as the commands work on it: the file to read, and the name its messages give.
struct Source {
    std::string path;
    std::string name;
};

// Standard input copied into a file once, for the one input that names it.
InputFile standardInput;

Source SourceOf(const std::string &given) {
    if (IsStandardStream(given)) return Source{standardInput.Path(), standardInput.Name()};
    return Source{given, given};
}

// A run for each file, but a file named more than once, by any path, gets one run for all its
// names: the module opens a file exclusively and would refuse it to a second thread meanwhile.
std::vector<std::vector<size_t>> RunsByFile(const std::vector<Source> &files) {
    std::map<std::pair<dev_t, ino_t>, size_t> runOf;
    std::vector<std::vector<size_t>> runs;
    for (size_t i = 0; i < files.size(); ++i) {
        struct stat info;
        if (::stat(files[i].path.c_str(), &info) == 0) {
            const auto found = runOf.emplace(std::make_pair(info.st_dev, info.st_ino), runs.size());
            if (!found.second) {
                runs[found.first->second].push_back(i);
                continue;
            }
        }
        runs.push_back({i});
    }
    return runs;
}

// How a file's work reports progress: a single file draws its own bar, a file of a batch feeds
// the batch's bar through its thread's hook. Each stage takes a span of the file's percent.
class FileProgress {
public:
    explicit FileProgress(const ProgressHook *batchHook = nullptr) : batchHook_(batchHook) {}

    void Begin(const std::string &verb, const std::string &subject) {
        if (batchHook_ != nullptr) {
            hook_ = *batchHook_;
            SetProgressSpan(0, 99);
        } else {
            hook_ = BeginProgress(verb, subject);
        }
    }
    // The span of the file's percent the next stage fills.
    void Stage(int from, int to) const { SetProgressSpan(from, to); }
    // For the module's calls.
    ProgressHook *Hook() { return &hook_; }
    // For the tool's own stages; without a bar they still stop at Ctrl-C.
    StageProgress Tool() { return StageProgress{ReportThrough, &hook_}; }
    void End(bool completed) const {
        if (batchHook_ == nullptr) EndProgress(completed);
    }

private:
    static bool ReportThrough(void *context, int percent) {
        const auto *hook = static_cast<const ProgressHook *>(context);
        return hook->function != nullptr ? ReportProgress(*hook, percent) : !Interrupted();
    }

    const ProgressHook *batchHook_;
    ProgressHook hook_{};
};

// The shares of a file's bar: the module's decode, then the tool's encoding, which for a PNG
// takes most of the time; or the quantising, then the module's encode.
constexpr int PNG_DECODE_SHARE = 20;
constexpr int BMP_DECODE_SHARE = 70;
constexpr int QUANTISE_SHARE = 50;
constexpr int LAST_SHARE = 99;  // 100% is the output complete

// The module's answer about a file it refused to read, in words: its own reason, or the tool's
// findings for a damaged GIF file; a file it cannot open is looked at again for the system's.
int ReadRefused(Report &report, const Source &in, int16_t status, bool forRead) {
    std::string words;
    if (status == ERR_BAD_GIF) words = ExplainBadGif(in.path, forRead);
    if (status == ERR_OPEN_SOURCE) (void)CheckInputFile(in.path, &words);
    return ModuleRefused(report, in.name, status, words);
}

// The module's answer to GETBITMAPVALID and GETBITMAPINFO, as probe, info and read all ask it.
// Returns -1 with the size when the module takes the file, else the exit status, reported.
int AskModule(const Module &module, const Source &in, BitmapSize *size, Report &report) {
    ChannelBlock channel(in.path);
    if (!channel.Valid()) return ToolError(report, in.name + ": " + std::strerror(ENOMEM));
    int16_t status = module.getBitmapValid(channel.Handle());
    if (status == ERR_NONE) status = module.getBitmapInfo(channel.Handle(), size);
    return status == ERR_NONE ? -1 : ReadRefused(report, in, status, false);
}

// probe and info answer for one file each, on the file's own channel.
int ProbeFile(const Module &module, const Source &in, Report &report) {
    std::string error;
    if (!CheckInputFile(in.path, &error)) return ToolError(report, in.name + ": " + error);
    ChannelBlock channel(in.path);
    if (!channel.Valid()) return ToolError(report, in.name + ": " + std::strerror(ENOMEM));
    const int16_t status = module.getBitmapValid(channel.Handle());
    if (status == ERR_NONE) {
        report.Out(in.name + ": GIF");
        return EXIT_DONE;
    }
    if (status == ERR_NOT_GIF) {
        report.Out(in.name + ": not GIF");
        return EXIT_REFUSED;
    }
    return ReadRefused(report, in, status, false);
}

int InfoFile(const Module &module, const Source &in, Report &report) {
    std::string error;
    if (!CheckInputFile(in.path, &error)) return ToolError(report, in.name + ": " + error);
    BitmapSize size{};
    const int asked = AskModule(module, in, &size, report);
    if (asked >= 0) return asked;
    // What read will say of the file, told now; the image data are walked by their lengths, not
    // decoded, so a file cut short is found and one whose data break inside is not.
    std::string marks = BeyondModuleLimits(size.width, size.height, "reads");
    const std::string version = VersionProblem(in.path);
    if (!version.empty()) marks += (marks.empty() ? "" : "; ") + version;
    const GifFacts facts = ReadGifFacts(in.path, true);
    if (facts.reachedImage && !facts.dataWhole) {
        marks += std::string(marks.empty() ? "" : "; ") + "its image data end before the image does: read " +
                 "refuses it, and --partial reads what there is";
    }
    if (!marks.empty()) marks = " (" + marks + ")";
    report.Out(Format("%s: %u x %u, %d bits per pixel%s", in.name.c_str(), size.width, size.height, size.bitsPerPixel,
                      marks.c_str()));
    return EXIT_DONE;
}

// probe and info over their files, -j at once, the lines in the files' order. A file the tool
// cannot read is reported and the others still go; Ctrl-C starts no more files, and the first
// file not started is reported cancelled and ends the list.
int Inspect(const Module &module, const Options &options, const std::vector<Source> &files,
            int (*fileWork)(const Module &, const Source &, Report &)) {
    BatchPlan plan;
    plan.files = files.size();
    plan.runs = RunsByFile(files);
    plan.threads = Jobs(options);
    plan.inOrder = true;
    const BatchOutcome outcome = RunBatch(plan, options.quiet, [&](size_t file, Report &report, const ProgressHook &) {
        return fileWork(module, files[file], report);
    });
    int result = EXIT_DONE;
    for (size_t i = 0; i < outcome.printed; ++i) result = Worse(result, outcome.statuses[i]);
    if (outcome.printed < files.size()) result = Worse(result, Cancelled(files[outcome.printed].name, ERR_NONE));
    return result;
}

// A grey ramp for an image whose palette the module could not import.
void GreyPalette(Bitmap *bitmap) {
    for (int i = 0; i < 256; ++i) {
        const auto level = static_cast<uint8_t>(i);
        bitmap->palette[i] = RGBQUAD{level, level, level, 0};
    }
    bitmap->paletteCount = 256;
}

// Set in a read's request before the call: READBITMAP sets the palette count once it has placed
// the image's rows, also when their data ran out or broke, and no status it answers is this.
constexpr int16_t PALETTE_NOT_SET = INT16_MIN;

// The tool's own file (PNG or BMP) at out, made whole before it takes the name. Returns -1 when
// it is committed, or the exit status, reported.
int WriteOwnFile(const Bitmap &bitmap, bool png, int transparentIndex, const std::string &out, const Source &in,
                 FileProgress &progress, Report &report, uint64_t *bytes) {
    OutputFile output;
    std::string error;
    if (!CheckOutput(out, &error) || !output.Create(out, &error))
        return ToolError(report, OutputName(out) + ": " + error);
    const StageProgress stage = progress.Tool();
    const WriteOutcome outcome = png ? WritePng(output.Stream(), bitmap, transparentIndex, stage, &error)
                                     : WriteBmp(output.Stream(), bitmap, stage, &error);
    if (outcome == WriteOutcome::STOPPED || (outcome == WriteOutcome::WRITTEN && Interrupted())) {
        return Cancelled(report, in.name, ERR_NONE);
    }
    if (outcome == WriteOutcome::FAILED || !output.Commit(&error))
        return ToolError(report, output.Name() + ": " + error);
    *bytes = output.Bytes();
    return -1;
}

// One GIF file's first image, or the rectangle of it, into a PNG or a BMP file.
int ReadFile(const Module &module, const Source &in, const std::string &out, bool png, const Options &options,
             FileProgress &progress, Report &report) {
    std::string error;
    if (!CheckInputFile(in.path, &error)) return ToolError(report, in.name + ": " + error);
    BitmapSize size{};
    const int asked = AskModule(module, in, &size, report);
    if (asked >= 0) return asked;
    if (size.width == 0 || size.height == 0) {
        report.Error(Format("%s: the first image is %u x %u pixels; there is nothing to read", in.name.c_str(),
                            size.width, size.height));
        return EXIT_REFUSED;
    }
    uint16_t given[4] = {0, 0, static_cast<uint16_t>(size.width - 1), static_cast<uint16_t>(size.height - 1)};
    if (options.hasRect) {
        std::memcpy(given, options.rect, sizeof given);
        const std::string problem = RectProblem(given, size.width, size.height, MODULE_COLUMNS, "reads");
        if (!problem.empty()) {
            report.Error(in.name + ": " + problem);
            return EXIT_REFUSED;
        }
    } else {
        const std::string beyond = BeyondModuleLimits(size.width, size.height, "reads");
        if (!beyond.empty()) {
            report.Error(Format("%s: %u x %u, %s", in.name.c_str(), size.width, size.height, beyond.c_str()));
            return EXIT_REFUSED;
        }
    }
    const Rect rect = OrderedRect(given);
    // The bitmap reaches to the rectangle's far corner: the module places image row f at picture
    // row f and column x at column x, so the rectangle's bottom row is the bitmap's last.
    Bitmap bitmap;
    if (!bitmap.Allocate(rect.right + 1, rect.bottom + 1, 8, &error)) return ToolError(report, in.name + ": " + error);
    if (Interrupted()) return Cancelled(report, in.name, ERR_NONE);

    ChannelBlock channel(in.path);
    if (!channel.Valid()) return ToolError(report, in.name + ": " + std::strerror(ENOMEM));
    BitmapRequest request = bitmap.Request(given[0], given[1], given[2], given[3]);
    request.paletteCount = PALETTE_NOT_SET;
    progress.Begin("reading", in.name);
    progress.Stage(0, png ? PNG_DECODE_SHARE : BMP_DECODE_SHARE);
    const int16_t status = module.readBitmap(channel.Handle(), &request, progress.Hook());
    if (status == ERR_CANCELLED) return Cancelled(report, in.name, status);
    // The module placed the rows it had, and says that they are not all the image.
    const bool partial = status == ERR_BAD_GIF && request.paletteCount != PALETTE_NOT_SET;
    if (status != ERR_NONE && !partial) return ReadRefused(report, in, status, true);
    if (partial && !options.partial) {
        return ModuleRefused(report, in.name, status,
                             "its image data end or break before the last pixel; --partial writes what was decoded");
    }
    if (partial) {
        report.Error(in.name +
                     ": warning: its image data end or break before the last pixel; what was decoded is "
                     "written, the rest filled [" +
                     StatusName(status) + "]");
    }
    bitmap.paletteCount = request.paletteCount;
    if (request.paletteCount < 0) {
        if (!options.quiet) {
            report.Error(Format("%s: note: the palette could not be read (%s); a grey ramp is written instead",
                                in.name.c_str(), StatusName(request.paletteCount).c_str()));
        }
        GreyPalette(&bitmap);
    }
    Bitmap crop;
    const Bitmap *result = &bitmap;
    if (options.hasRect) {
        if (!CropBitmap(bitmap, rect.left, rect.top, rect.right, rect.bottom, &crop, &error)) {
            return ToolError(report, in.name + ": " + error);
        }
        result = &crop;
    }
    // The module does not report the transparent colour: the tool reads it itself. An index
    // beyond the palette written belongs to no pixel.
    const GifFacts facts = ReadGifFacts(in.path);
    const int transparent = facts.transparentIndex < result->UsedPaletteEntries() ? facts.transparentIndex : -1;
    if (!options.quiet && !facts.reachedImage) {
        report.Error(in.name + ": note: its transparency could not be read (" + facts.problem + "); none is written");
    }
    if (!options.quiet && !png && transparent >= 0) {
        report.Error(in.name + ": note: its transparent colour, index " + std::to_string(transparent) +
                     ", is not kept in a BMP file");
    }
    progress.Stage(png ? PNG_DECODE_SHARE : BMP_DECODE_SHARE, LAST_SHARE);
    uint64_t written = 0;
    const int saved = WriteOwnFile(*result, png, transparent, out, in, progress, report, &written);
    if (saved >= 0) return saved;
    progress.End(true);
    if (!options.quiet) {
        report.Out(Format("%s: %d x %d pixels, %d palette entries, from %s (%llu bytes), %llu bytes written",
                          OutputName(out).c_str(), result->Width(), result->Height(), result->paletteCount,
                          in.name.c_str(), static_cast<unsigned long long>(FileBytes(in.path)),
                          static_cast<unsigned long long>(written)),
                   IsStandardStream(out));
    }
    return EXIT_DONE;
}

// An image as write takes it: indexed ones go to the module as they are, truecolour ones are
// quantised into indexed first.
struct Picture {
    Bitmap indexed;
    RgbaImage colour;
    bool truecolour = false;

    int Width() const { return truecolour ? colour.Width() : indexed.Width(); }
    int Height() const { return truecolour ? colour.Height() : indexed.Height(); }
};

bool ReadPicture(const Source &in, Picture *picture, std::string *note, std::string *error) {
    FileKind kind = FileKind::Other;
    if (!SniffFile(in.path, &kind, error)) return false;
    switch (kind) {
    case FileKind::Bmp:
        return ReadBmpPicture(in.path, &picture->indexed, &picture->colour, &picture->truecolour, error);
    case FileKind::Png:
        return ReadPngFile(in.path, &picture->indexed, &picture->colour, &picture->truecolour, note, error);
    case FileKind::Jpeg: picture->truecolour = true; return ReadJpegFile(in.path, &picture->colour, note, error);
    case FileKind::Gif: *error = "a GIF file; write takes PNG, BMP and JPEG files"; return false;
    case FileKind::Other: break;
    }
    *error = "not a PNG, BMP or JPEG file; write takes those";
    return false;
}

// One PNG, BMP or JPEG file, or the rectangle of it, into a GIF file.
int WriteFile(const Module &module, const Source &in, const std::string &out, const Options &options,
              FileProgress &progress, Report &report) {
    Picture picture;
    std::string note, error;
    if (!ReadPicture(in, &picture, &note, &error)) return ToolError(report, in.name + ": " + error);
    if (!note.empty() && !options.quiet) report.Error(in.name + ": " + note);
    // Refused before the quantising, which would be wasted on them.
    uint16_t given[4] = {0, 0, static_cast<uint16_t>(picture.Width() - 1), static_cast<uint16_t>(picture.Height() - 1)};
    if (options.hasRect) {
        std::memcpy(given, options.rect, sizeof given);
        const std::string problem = RectProblem(given, picture.Width(), picture.Height(), MODULE_COLUMNS, "writes");
        if (!problem.empty()) {
            report.Error(in.name + ": " + problem);
            return EXIT_REFUSED;
        }
    } else {
        const std::string beyond = BeyondModuleLimits(picture.Width(), picture.Height(), "writes");
        if (!beyond.empty()) {
            report.Error(Format("%s: %d x %d, %s", in.name.c_str(), picture.Width(), picture.Height(), beyond.c_str()));
            return EXIT_REFUSED;
        }
    }
    progress.Begin("writing", OutputName(out));
    QuantiseOutcome outcome;
    if (picture.truecolour) {
        progress.Stage(0, QUANTISE_SHARE);
        if (picture.colour.HasAlpha()) CompositeOnto(&picture.colour, options.quantise.background);
        const StageProgress stage = progress.Tool();
        if (Interrupted()) return Cancelled(report, in.name, ERR_NONE);
        if (!Quantise(picture.colour, options.quantise, &picture.indexed, &outcome, &error, &stage)) {
            return outcome.cancelled ? Cancelled(report, in.name, ERR_NONE) : ToolError(report, in.name + ": " + error);
        }
        progress.Stage(QUANTISE_SHARE, LAST_SHARE);
    } else {
        if ((options.given & QUANTISE_OPTIONS) != 0 && !options.quiet) {
            report.Error(in.name +
                         ": note: an indexed image is written with its own palette; --colors, --no-dither and "
                         "--background apply to images that are quantised");
        }
        progress.Stage(0, LAST_SHARE);
    }
    if (Interrupted()) return Cancelled(report, in.name, ERR_NONE);

    OutputFile output;
    if (!output.PrepareForModule(out, &error)) return ToolError(report, output.Name() + ": " + error);
    ChannelBlock channel(output.WritePath());
    if (!channel.Valid()) return ToolError(report, output.Name() + ": " + std::strerror(ENOMEM));
    Bitmap &bitmap = picture.indexed;
    BitmapRequest request = bitmap.Request(given[0], given[1], given[2], given[3]);
    const int16_t status = module.writeBitmap(&request, channel.Handle(), progress.Hook());
    // A write the module stops or refuses leaves the target as it was: the new file only replaces
    // it whole.
    if (status == ERR_CANCELLED) return Cancelled(report, in.name, status);
    if (status != ERR_NONE) {
        // A file the module cannot create or fill is the output's; any other refusal, the image's.
        if (RefusalExit(status) != EXIT_TOOL) return ModuleRefused(report, in.name, status);
        std::string words;
        if (status == ERR_OPEN_TARGET || status == ERR_PERMISSION) (void)CheckOutput(out, &words);
        return ModuleRefused(report, output.Name(), status, words);
    }
    if (!output.Commit(&error)) return ToolError(report, output.Name() + ": " + error);
    progress.End(true);
    if (!options.quiet) {
        const Rect rect = OrderedRect(given);
        const std::string colours = std::to_string(bitmap.paletteCount) + " colours";
        const std::string quantised = !picture.truecolour ? ""
                                      : outcome.exact     ? ", its " + colours + " kept exactly"
                                                          : ", quantised to " + colours;
        report.Out(Format("%s: %d x %d pixels from %s (%llu bytes)%s, %llu bytes written", output.Name().c_str(),
                          rect.Width(), rect.Height(), in.name.c_str(),
                          static_cast<unsigned long long>(FileBytes(in.path)), quantised.c_str(),
                          static_cast<unsigned long long>(output.Bytes())),
                   IsStandardStream(out));
    }
    return EXIT_DONE;
}

// What read or write converts: one file to the name given, or a batch of files into a directory.
struct Conversion {
    bool write = false;
    bool batch = false;
    bool png = true;  // read writes PNG files, else BMP
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::string directory;
};

int WrongArguments(const std::string &command, const std::string &why) {
    std::fprintf(stderr, "giffilter: %s: wrong number of arguments%s\n%s", command.c_str(), why.c_str(),
                 FindHelp(command));
    return EXIT_TOOL;
}

// The input's name without its folders and its last extension: "a/b.c.gif" is "b.c".
std::string Stem(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The batch's outputs, one for each input in the directory. Two inputs of one name, or an output
// that is one of the inputs, refuse the batch before anything is written. Returns -1 when the
// batch is ready, or an exit status.
int PlanBatch(const Options &options, Conversion *conversion) {
    const std::string &dir = conversion->directory;
    for (const std::string &in : conversion->inputs) {
        if (IsStandardStream(in)) return UsageError("- (standard input) is not one of a batch's inputs");
    }
    struct stat info;
    if (::stat(dir.c_str(), &info) != 0) return ToolError(dir + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) return ToolError(dir + ": " + std::strerror(ENOTDIR));
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return ToolError(dir + ": " + std::strerror(errno));

    std::map<std::pair<dev_t, ino_t>, size_t> inputAt;
    for (size_t i = 0; i < conversion->inputs.size(); ++i) {
        const FileIdentity input = InputIdentity(conversion->inputs[i]);
        if (input.known) inputAt.emplace(std::make_pair(input.device, input.inode), i);
    }
    conversion->png = !options.bmp;
    const char *extension = conversion->write ? ".gif" : conversion->png ? ".png" : ".bmp";
    const std::string folder = dir.back() == '/' ? dir : dir + "/";
    std::map<std::string, size_t> outputOf;
    for (size_t i = 0; i < conversion->inputs.size(); ++i) {
        const std::string &in = conversion->inputs[i];
        const std::string out = folder + Stem(in) + extension;
        const auto taken = outputOf.emplace(out, i);
        if (!taken.second) {
            return ToolError(conversion->inputs[taken.first->second] + " and " + in + " would both become " + out);
        }
        const FileIdentity output = OutputIdentity(out);
        if (output.known) {
            const auto input = inputAt.find(std::make_pair(output.device, output.inode));
            if (input != inputAt.end()) {
                return ToolError(out + ", the output for " + in + ", is the input " +
                                 conversion->inputs[input->second]);
            }
        }
        conversion->outputs.push_back(out);
    }
    return -1;
}

// The checks of a one-file command's output before anything is written: not the input itself,
// and a place where the file can be made. Returns -1 when it may go on, or an exit status.
int CheckOneOutput(const std::string &in, const std::string &out) {
    if (InputIdentity(in).Same(OutputIdentity(out))) {
        return ToolError(OutputName(out) + ": the output would replace the input " + InputName(in) +
                         "; name another output file");
    }
    std::string error;
    if (!CheckOutput(out, &error)) return ToolError(OutputName(out) + ": " + error);
    return -1;
}

// read IN OUT and write IN OUT, or the batch: several inputs and a directory, or any inputs and a
// name ending in "/". One input and a directory named without the "/" stays the one-file form,
// which refuses to write over a directory. Returns -1 when the conversion is ready, or an exit
// status.
int PlanConversion(const std::string &command, const Options &options, Conversion *conversion) {
    conversion->write = command == "write";
    const std::vector<std::string> &arguments = options.arguments;
    const std::string &last = arguments.back();
    conversion->inputs.assign(arguments.begin() + 1, arguments.end() - 1);
    struct stat info;
    const bool several = conversion->inputs.size() > 1;
    const bool slash = !last.empty() && last.back() == '/';
    if (several && !slash && (::stat(last.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) {
        return WrongArguments(command, ": several inputs go into a directory, and " + last + " is none");
    }
    if (several || slash) {
        conversion->batch = true;
        conversion->directory = last;
        return PlanBatch(options, conversion);
    }
    const bool toStandardOutput = IsStandardStream(last);
    if ((options.given & TAKES_FORMAT) != 0 && !toStandardOutput) {
        return UsageError(
            "--format applies to read into a directory or to standard output; for a file the output's name tells");
    }
    if (conversion->write && !toStandardOutput && !HasExtension(last, ".gif")) {
        return UsageError(last + ": write makes GIF files; the output name must end in .gif");
    }
    if (!conversion->write) {
        conversion->png = toStandardOutput ? !options.bmp : HasExtension(last, ".png");
        if (!toStandardOutput && !conversion->png && !HasExtension(last, ".bmp")) {
            return UsageError(last + ": read makes PNG and BMP files; the output name must end in .png or .bmp");
        }
    }
    conversion->outputs.push_back(last);
    return CheckOneOutput(conversion->inputs[0], last);
}

// One file as it always was, or the batch: -j files at once, one bar, a line for each file not
// converted and exit status 1 if there is any.
int Convert(const Module &module, const Options &options, const Conversion &conversion) {
    const auto convert = [&](size_t file, FileProgress &progress, Report &report) {
        const Source in = SourceOf(conversion.inputs[file]);
        return conversion.write
                   ? WriteFile(module, in, conversion.outputs[file], options, progress, report)
                   : ReadFile(module, in, conversion.outputs[file], conversion.png, options, progress, report);
    };
    if (!conversion.batch) {
        // The file's lines wait for its bar to end.
        Report report(true);
        FileProgress progress;
        if (conversion.write) LimitQuantiseThreads(QuantiseThreadsForOneFile(static_cast<int>(ProcessorCount())));
        const int status = convert(0, progress, report);
        progress.End(false);
        report.Print();
        return status;
    }
    BatchPlan plan;
    plan.files = conversion.inputs.size();
    if (conversion.write) {
        for (size_t i = 0; i < plan.files; ++i) plan.runs.push_back({i});
    } else {
        std::vector<Source> inputs;
        for (const std::string &in : conversion.inputs) inputs.push_back(SourceOf(in));
        plan.runs = RunsByFile(inputs);
    }
    plan.threads = Jobs(options);
    plan.barLabel = conversion.write ? "writing" : "reading";
    const auto work = [&](size_t file, Report &report, const ProgressHook &hook) {
        // The batch keeps every processor busy already.
        if (conversion.write) LimitQuantiseThreads(1);
        FileProgress progress(&hook);
        return convert(file, progress, report);
    };
    const BatchOutcome outcome = RunBatch(plan, options.quiet, work);
    size_t converted = 0, notStarted = 0;
    for (const int status : outcome.statuses) {
        if (status == EXIT_DONE) ++converted;
        if (status == NOT_STARTED) ++notStarted;
    }
    Report report;
    if (notStarted > 0) report.Error(Format("cancelled: %zu of %zu files not started", notStarted, plan.files));
    if (!options.quiet) {
        report.Out(Format("%zu of %zu %s converted into %s in %.2f s", converted, plan.files,
                          plan.files == 1 ? "file" : "files", conversion.directory.c_str(), outcome.seconds));
    }
    return converted == plan.files ? EXIT_DONE : EXIT_REFUSED;
}

// fill IN OUT VALUE: the checks of the command line and of the output before the module loads.
int PlanFill(const Options &options) {
    const std::string &out = options.arguments[2];
    long value = 0;
    if (!ParseNumber(options.arguments[3], INT32_MIN, INT32_MAX, &value)) {
        return UsageError("fill: VALUE " + options.arguments[3] + " is not a number");
    }
    if (!options.hasRect) return UsageError("fill needs --rect L,T,R,B");
    if (!IsStandardStream(out) && !HasExtension(out, ".bmp")) {
        return UsageError(out + ": fill makes BMP files; the output name must end in .bmp");
    }
    return CheckOneOutput(options.arguments[1], out);
}

int Fill(const Module &module, const Options &options) {
    const Source in = SourceOf(options.arguments[1]);
    const std::string &out = options.arguments[2];
    long value = 0;
    (void)ParseNumber(options.arguments[3], INT32_MIN, INT32_MAX, &value);
    Bitmap bitmap;
    std::string error;
    if (!ReadBmpFile(in.path, DEPTH_1 | DEPTH_8 | DEPTH_24, "fill takes 1-, 8- or 24-bit BMPs", &bitmap, &error)) {
        return ToolError(in.name + ": " + error);
    }
    const int columns = bitmap.BitCount() == 1 ? MODULE_COLUMNS_1BIT : MODULE_COLUMNS;
    const std::string problem = RectProblem(options.rect, bitmap.Width(), bitmap.Height(), columns, "fills");
    Report report;
    if (!problem.empty()) {
        report.Error(in.name + ": " + problem);
        return EXIT_REFUSED;
    }
    BitmapRequest request = bitmap.Request(options.rect[0], options.rect[1], options.rect[2], options.rect[3]);
    const int16_t status = module.zeroImage(static_cast<int32_t>(value), &request);
    if (status != ERR_NONE) return ModuleRefused(report, in.name, status);
    if (Interrupted()) return Cancelled(report, in.name, ERR_NONE);
    FileProgress progress;
    uint64_t written = 0;
    const int saved = WriteOwnFile(bitmap, false, -1, out, in, progress, report, &written);
    if (saved >= 0) return saved;
    if (!options.quiet) {
        report.Out(Format("%s: columns %u to %u, rows %u to %u set to %ld, from %s (%llu bytes), %llu bytes written",
                          OutputName(out).c_str(), request.left, request.right, request.top, request.bottom, value,
                          in.name.c_str(), static_cast<unsigned long long>(FileBytes(in.path)),
                          static_cast<unsigned long long>(written)),
                   IsStandardStream(out));
    }
    return EXIT_DONE;
}

struct CommandShape {
    const char *name;
    size_t fewest;  // arguments after the command
    size_t most;
    unsigned takes;  // TAKES_ bits
};

const CommandShape COMMANDS[] = {
    {"probe", 1, SIZE_MAX, TAKES_JOBS},
    {"info", 1, SIZE_MAX, TAKES_JOBS},
    {"read", 2, SIZE_MAX, TAKES_RECT | TAKES_JOBS | TAKES_FORMAT | TAKES_PARTIAL},
    {"write", 2, SIZE_MAX, TAKES_RECT | QUANTISE_OPTIONS | TAKES_JOBS},
    {"fill", 3, 3, TAKES_RECT},
    {"demo", 0, 1, 0},
};

// The first option given that the command does not take, or nullptr.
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
                 {TAKES_PARTIAL, "--partial"}};
    for (const auto &n : names) {
        if ((given & n.bit) != 0 && (shape.takes & n.bit) == 0) return n.name;
    }
    return nullptr;
}

// The arguments that name inputs: every file of probe and info, the inputs of read and write,
// fill's first. Standard input may stand for one of them.
std::vector<std::string> InputArguments(const std::string &command, const Options &options,
                                        const Conversion &conversion) {
    if (command == "probe" || command == "info") return {options.arguments.begin() + 1, options.arguments.end()};
    if (command == "read" || command == "write") return conversion.inputs;
    if (command == "fill") return {options.arguments[1]};
    return {};
}

// Loads the module the options name, or the default one, and initialises it once, as a host does
// after loading it. Returns -1 when it is ready, or an exit status.
int StartModule(const Options &options, Module *module) {
    std::string error;
    const bool loaded =
        options.modulePath.empty() ? LoadDefaultModule(module, &error) : LoadModule(options.modulePath, module, &error);
    if (!loaded) return ToolError(error);
    const int32_t initialised = module->libMain(0);
    if (initialised != 1) {
        std::fprintf(stderr, "giffilter: the module %s refused to start (LibMain answered %d)\n", module->path.c_str(),
                     static_cast<int>(initialised));
        UnloadModule(module);
        return EXIT_REFUSED;
    }
    return -1;
}

// The tool's version and the file of the module it loads, so that a user sees which one runs.
int PrintVersion(const Options &options) {
    std::printf("giffilter %s\n", GIFFILTER_TOOL_VERSION);
    Module module;
    const int loaded = StartModule(options, &module);
    if (loaded >= 0) return loaded;
    std::printf("module %s\n", module.path.c_str());
    UnloadModule(&module);
    return EXIT_DONE;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    const int parsed = ParseOptions(argc, argv, &options);
    if (parsed >= 0) return parsed;
    if (options.version && !options.help) return PrintVersion(options);
    if (options.arguments.empty()) {
        std::fputs(USAGE, options.help ? stdout : stderr);
        return options.help ? EXIT_DONE : EXIT_TOOL;
    }
    const std::string &command = options.arguments[0];
    if (command == "help") {
        if (options.arguments.size() > 2) return UsageError("help takes at most one command");
        const char *text = options.arguments.size() == 2 ? FindHelp(options.arguments[1]) : USAGE;
        if (text == nullptr) return UsageError("no command " + options.arguments[1]);
        std::fputs(text, stdout);
        return EXIT_DONE;
    }
    const CommandShape *shape = nullptr;
    for (const CommandShape &candidate : COMMANDS) {
        if (command == candidate.name) shape = &candidate;
    }
    if (shape == nullptr) return UsageError("no command " + command);
    if (options.help) {
        std::fputs(FindHelp(command), stdout);
        return EXIT_DONE;
    }
    const size_t count = options.arguments.size() - 1;
    if (count < shape->fewest || count > shape->most) {
        std::fprintf(stderr, "giffilter: %s: wrong number of arguments\n%s", command.c_str(), FindHelp(command));
        return EXIT_TOOL;
    }
    const char *notTaken = OptionNotTaken(*shape, options.given);
    if (notTaken != nullptr) return UsageError(std::string(notTaken) + " does not apply to " + command);
    Conversion conversion;
    if (command == "read" || command == "write") {
        const int planned = PlanConversion(command, options, &conversion);
        if (planned >= 0) return planned;
    } else if (command == "fill") {
        const int planned = PlanFill(options);
        if (planned >= 0) return planned;
    }
    const std::vector<std::string> inputs = InputArguments(command, options, conversion);
    size_t fromStandardInput = 0;
    for (const std::string &in : inputs) fromStandardInput += IsStandardStream(in) ? 1 : 0;
    if (fromStandardInput > 1) return UsageError("- (standard input) is given more than once");
    const bool toStandardOutput = conversion.outputs.size() == 1 && IsStandardStream(conversion.outputs[0]);

    Module module;
    const int loaded = StartModule(options, &module);
    if (loaded >= 0) return loaded;
    InstallInterruptHandlers();
    // A reader that goes away is reported as a failed write, and the temporary files go with it.
    if (toStandardOutput || (command == "fill" && IsStandardStream(options.arguments[2]))) {
        ::signal(SIGPIPE, SIG_IGN);
    }
    ConfigureProgress(options.quiet, options.cancelAt);
    std::string error;
    if (fromStandardInput > 0 && !standardInput.Open("-", &error)) {
        UnloadModule(&module);
        return Interrupted() ? Cancelled("standard input", ERR_NONE) : ToolError("standard input: " + error);
    }

    std::vector<Source> files;
    for (const std::string &in : inputs) files.push_back(SourceOf(in));
    int result = EXIT_TOOL;
    if (command == "probe") {
        result = Inspect(module, options, files, ProbeFile);
    } else if (command == "info") {
        result = Inspect(module, options, files, InfoFile);
    } else if (command == "read" || command == "write") {
        result = Convert(module, options, conversion);
    } else if (command == "fill") {
        result = Fill(module, options);
    } else {
        result = RunDemo(module, options.arguments.size() > 1 ? options.arguments[1] : ".", options.quiet);
    }
    std::fflush(stdout);
    UnloadModule(&module);
    return result;
}
