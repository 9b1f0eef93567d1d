// giffilter: a command-line host for the GIF filter module. It loads the module as any host does
// and turns GIF files into BMP or PNG files and back, one file or a batch on several threads.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/batch.h"
#include "tools/demo.h"
#include "tools/image_files.h"
#include "tools/module.h"
#include "tools/progress.h"
#include "tools/quantise.h"
#include "tools/report.h"

namespace {

const char USAGE[] =
    "Usage: giffilter [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Loads the GIF filter module and runs its operations on files.\n"
    "\n"
    "Commands:\n"
    "  probe FILE...                  tell GIF files from others\n"
    "  info FILE...                   width, height and depth of each file's first image\n"
    "  read IN.gif OUT.bmp|OUT.png    decode the first image into an 8-bit BMP or an indexed PNG\n"
    "  read IN.gif... DIR/            decode each file into DIR as NAME.png (or --format bmp)\n"
    "  write IN OUT.gif               encode a PNG, BMP or JPEG file as a GIF file, quantising\n"
    "                                 truecolour images to at most 256 colours\n"
    "  write IN... DIR/               encode each file into DIR as NAME.gif\n"
    "  fill IN.bmp OUT.bmp VALUE --rect L,T,R,B\n"
    "                                 set a rectangle of a 1-, 8- or 24-bit BMP to VALUE\n"
    "  demo [DIR]                     write, read back and compare a test picture in DIR\n"
    "  help [COMMAND]                 this text, or one command's\n"
    "\n"
    "Options:\n"
    "  --rect L,T,R,B   the inclusive rectangle of columns L to R and rows T to B, counted\n"
    "                   from the top left (read, write, fill)\n"
    "  --colors N       quantise to at most N colours, 2 to 256 (write; default 256)\n"
    "  --no-dither      map each pixel to its nearest colour, without dithering (write)\n"
    "  --background RRGGBB\n"
    "                   the colour transparent pixels are laid over, in hexadecimal (write;\n"
    "                   default ffffff, white)\n"
    "  -j, --jobs N     work on N files at once, 1 to 1024 (read, write, info and probe with\n"
    "                   several files; default: the number of processors)\n"
    "  --format png|bmp the files read writes into a directory (default png)\n"
    "  --module PATH    load this module instead of the one built or installed with the tool\n"
    "  -q, --quiet      no progress bar and no summary lines\n"
    "  -h, --help       this text; after a command, that command's help\n"
    "  --version        the tool's version and the file of the module it loads\n"
    "\n"
    "A progress bar is drawn on standard error when it is a terminal; Ctrl-C stops a read or\n"
    "write and leaves no new output file (a stopped write leaves a file already at OUT as it was),\n"
    "in a batch no partial one.\n"
    "Exit status: 0 success, 1 the module refused the file or request, or the work was\n"
    "cancelled (in a batch: any file was not converted), 2 a usage or file error of the tool.\n";

// The batch forms, as read's and write's help ends.
#define BATCH_HELP                                                                              \
  "\n"                                                                                          \
  "With several inputs and a directory last, or a last argument that ends in /, each input\n"   \
  "becomes DIR/NAME.png (read; .bmp with --format bmp) or DIR/NAME.gif (write), NAME being\n"   \
  "the input's name without its extension; two inputs of one NAME, or an output that is one\n"  \
  "of the inputs, refuse the batch. -j N files are converted at once (default: the number of\n" \
  "processors), with one bar for the batch. An output is whole or not there: read writes\n"     \
  "under a temporary name in DIR and renames once complete, and the module's write replaces\n"  \
  "a file only with a whole new one. A file that is not converted gets one line with its\n"     \
  "reason, the others go on, and the exit status is 1.\n"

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
     "Prints the width, height and bits per pixel of each file's first image (GETBITMAPINFO),\n"
     "or the status with which the module refused the file.\n"
     "-j N reads N files at once; the lines still come in the files' order.\n"},
    {"read",
     "Usage: giffilter read IN.gif OUT.bmp|OUT.png [--rect L,T,R,B]\n"
     "       giffilter read IN.gif... DIR/ [-j N] [--format png|bmp] [--rect L,T,R,B]\n"
     "\n"
     "Decodes the first image of IN into an 8-bit bitmap (READBITMAP) and writes it with its\n"
     "palette: .bmp as an 8-bit Windows bitmap file, .png as an indexed PNG.\n"
     "With --rect only the rectangle is decoded and OUT holds the rectangle alone; pixels of\n"
     "the rectangle that lie outside the image are 0.\n" BATCH_HELP},
    {"write",
     "Usage: giffilter write IN OUT.gif [--rect L,T,R,B] [--colors N] [--no-dither]\n"
     "                      [--background RRGGBB]\n"
     "       giffilter write IN... DIR/ [-j N] [options as above]\n"
     "\n"
     "Encodes a PNG, BMP or JPEG file as a GIF87a file (WRITEBITMAP). An indexed PNG (any bit\n"
     "depth) or an 8-bit BMP is written as it is, with its palette as the colour table.\n"
     "Truecolour and grey PNG files, 24- and 32-bit BMP files and JPEG files become at most 256\n"
     "colours (--colors N, 2 to 256): an image of no more keeps its own exactly, any other is\n"
     "quantised with libimagequant, dithered unless --no-dither is given. GIF87a has no\n"
     "transparency: pixels that are not opaque are laid over --background RRGGBB (hexadecimal;\n"
     "default ffffff, white). With --rect only the rectangle is written; the colours are chosen\n"
     "for the whole image.\n" BATCH_HELP},
    {"fill",
     "Usage: giffilter fill IN.bmp OUT.bmp VALUE --rect L,T,R,B\n"
     "\n"
     "Sets every pixel of the rectangle of a 1-, 8- or 24-bit uncompressed BMP to VALUE\n"
     "(zeroimage) and writes the result to OUT. VALUE is 0 to 255: an index at 8 bits, a grey\n"
     "at 24 bits, and its lowest bit at 1 bit.\n"},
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
    {nullptr, 0, nullptr, 0},
};

// The options that only some commands take, as bits of Options::given and CommandShape::takes.
constexpr unsigned TAKES_RECT = 1, TAKES_COLORS = 2, TAKES_NO_DITHER = 4, TAKES_BACKGROUND = 8, TAKES_JOBS = 16,
                   TAKES_FORMAT = 32;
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
    QuantiseSettings quantise;
    size_t jobs = 0;                     // 0: one a processor
    bool bmp = false;                    // read into a directory writes BMP files rather than PNG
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

// The rectangle in order, as the module puts it before working on it.
void OrderedRect(const uint16_t *rect, int *left, int *top, int *right, int *bottom) {
    *left = rect[0] < rect[2] ? rect[0] : rect[2];
    *right = rect[0] < rect[2] ? rect[2] : rect[0];
    *top = rect[1] < rect[3] ? rect[1] : rect[3];
    *bottom = rect[1] < rect[3] ? rect[3] : rect[1];
}

std::string FileSize(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? std::to_string(info.st_size) + " bytes" : "size unknown";
}

// Commands on several files go through all of them and exit with the worst status.
int Worse(int a, int b) { return a > b ? a : b; }

size_t Jobs(const Options &options) { return options.jobs != 0 ? options.jobs : ProcessorCount(); }

// A run for each file, but a file named more than once, by any path, gets one run for all its
// names: the module opens a file exclusively and would refuse it to a second thread meanwhile.
std::vector<std::vector<size_t>> RunsByFile(const std::vector<std::string> &files) {
    std::map<std::pair<dev_t, ino_t>, size_t> runOf;
    std::vector<std::vector<size_t>> runs;
    for (size_t i = 0; i < files.size(); ++i) {
        struct stat info;
        if (::stat(files[i].c_str(), &info) == 0) {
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

// How a file's module call reports progress: a single file draws its own bar, a file of a batch
// feeds the batch's bar through its thread's hook.
struct FileProgress {
    const ProgressHook *batchHook = nullptr;

    ProgressHook Begin(const std::string &label) const {
        return batchHook != nullptr ? *batchHook : BeginProgress(label.c_str());
    }
    void End(bool completed) const {
        if (batchHook == nullptr) EndProgress(completed);
    }
};

// Where one conversion puts its file. A single file is written at its name; a PNG or BMP file of
// a batch under a temporary name beside it, renamed once complete, so that a failed or
// interrupted file never leaves a partial one at its name.
struct Target {
    std::string path;     // the name the user sees
    std::string writing;  // the name written

    bool Staged() const { return writing != path; }
    // Gives the complete file its name.
    bool Finish(std::string *error) const {
        if (!Staged() || std::rename(writing.c_str(), path.c_str()) == 0) return true;
        *error = path + ": " + std::strerror(errno);
        std::remove(writing.c_str());
        return false;
    }
    // What a failure left under the temporary name; a single file's name is the user's own.
    void Discard() const {
        if (Staged()) std::remove(writing.c_str());
    }
};

// probe and info answer for one file each, on the file's own channel.
int ProbeFile(const Module &module, const std::string &file, Report &report) {
    std::string error;
    if (!CheckInputFile(file, &error)) return ToolError(report, error);
    ChannelBlock channel(file);
    if (!channel.Valid()) return ToolError(report, file + ": out of memory");
    const int16_t status = module.getBitmapValid(channel.Handle());
    if (status == ERR_NONE) {
        report.Out(file + ": GIF");
        return EXIT_DONE;
    }
    if (status == ERR_NOT_GIF) {
        report.Out(file + ": not GIF");
        return EXIT_REFUSED;
    }
    return ModuleRefused(report, file, status);
}

int InfoFile(const Module &module, const std::string &file, Report &report) {
    std::string error;
    if (!CheckInputFile(file, &error)) return ToolError(report, error);
    ChannelBlock channel(file);
    if (!channel.Valid()) return ToolError(report, file + ": out of memory");
    BitmapSize size{};
    const int16_t status = module.getBitmapInfo(channel.Handle(), &size);
    if (status != ERR_NONE) return ModuleRefused(report, file, status);
    report.Out(Format("%s: %u x %u, %d bits per pixel", file.c_str(), size.width, size.height, size.bitsPerPixel));
    return EXIT_DONE;
}

// probe and info over their files, -j at once, the lines in the files' order. A file the tool
// cannot read is reported and the others still go; Ctrl-C starts no more files, and the first
// file not started is reported cancelled and ends the list.
int Inspect(const Module &module, const Options &options, const std::vector<std::string> &files,
            int (*fileWork)(const Module &, const std::string &, Report &)) {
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
    if (outcome.printed < files.size()) result = Worse(result, Cancelled(files[outcome.printed], ERR_NONE));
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

// One GIF file's first image, or the rectangle of it, into a PNG or a BMP file.
int ReadFile(const Module &module, const std::string &in, const Target &target, bool png, const Options &options,
             const FileProgress &progress, Report &report) {
    std::string error;
    if (!CheckInputFile(in, &error)) return ToolError(report, error);
    ChannelBlock channel(in);
    if (!channel.Valid()) return ToolError(report, in + ": out of memory");

    BitmapSize size{};
    int16_t status = module.getBitmapInfo(channel.Handle(), &size);
    if (status != ERR_NONE) return ModuleRefused(report, in, status);
    if (size.width == 0 || size.height == 0) {
        report.Error(Format("%s: the first image is %u x %u pixels; there is nothing to read", in.c_str(), size.width,
                            size.height));
        return EXIT_REFUSED;
    }
    uint16_t rect[4] = {0, 0, static_cast<uint16_t>(size.width - 1), static_cast<uint16_t>(size.height - 1)};
    if (options.hasRect) std::memcpy(rect, options.rect, sizeof rect);
    int left, top, right, bottom;
    OrderedRect(rect, &left, &top, &right, &bottom);
    if (options.hasRect && !options.quiet && (right >= size.width || bottom >= size.height)) {
        report.Error(Format("%s: note: the rectangle reaches beyond the %u x %u image; its pixels there are 0",
                            in.c_str(), size.width, size.height));
    }
    // The bitmap reaches to the rectangle's far corner: the module places image row f at picture
    // row f and column x at column x, so the rectangle's bottom row is the bitmap's last.
    Bitmap bitmap;
    if (!bitmap.Allocate(right + 1, bottom + 1, 8, &error)) return ToolError(report, in + ": " + error);
    if (Interrupted()) return Cancelled(report, in, ERR_NONE);

    BitmapRequest request = bitmap.Request(rect[0], rect[1], rect[2], rect[3]);
    ProgressHook hook = progress.Begin("reading " + in);
    status = module.readBitmap(channel.Handle(), &request, &hook);
    progress.End(status == ERR_NONE);
    if (status == ERR_CANCELLED) return Cancelled(report, in, status);
    if (status != ERR_NONE) return ModuleRefused(report, in, status);
    bitmap.paletteCount = request.paletteCount;
    if (request.paletteCount < 0) {
        report.Error(Format("%s: note: the palette could not be read (%s); a grey ramp is written instead", in.c_str(),
                            StatusName(request.paletteCount).c_str()));
        GreyPalette(&bitmap);
    }

    Bitmap crop;
    const Bitmap *result = &bitmap;
    if (options.hasRect) {
        if (!CropBitmap(bitmap, request.left, request.top, request.right, request.bottom, &crop, &error)) {
            return ToolError(report, in + ": " + error);
        }
        result = &crop;
    }
    if (Interrupted()) return Cancelled(report, in, ERR_NONE);
    const bool written =
        png ? WritePngFile(target.writing, *result, &error) : WriteBmpFile(target.writing, *result, &error);
    if (!written) return ToolError(report, error);
    if (Interrupted()) {
        std::remove(target.writing.c_str());
        return Cancelled(report, in, ERR_NONE);
    }
    if (!target.Finish(&error)) return ToolError(report, error);
    if (!options.quiet) {
        report.Out(Format("%s: %d x %d pixels, %d palette entries, from %s (%s)", target.path.c_str(), result->Width(),
                          result->Height(), result->paletteCount, in.c_str(), FileSize(target.path).c_str()));
    }
    return EXIT_DONE;
}

// An image as write takes it: indexed ones go to the module as they are, truecolour ones are
// quantised into indexed first.
struct Picture {
    Bitmap indexed;
    RgbaImage colour;
    bool truecolour = false;
};

bool ReadPicture(const std::string &in, Picture *picture, std::string *note, std::string *error) {
    FileKind kind = FileKind::Other;
    if (!SniffFile(in, &kind, error)) return false;
    switch (kind) {
    case FileKind::Bmp: return ReadBmpPicture(in, &picture->indexed, &picture->colour, &picture->truecolour, error);
    case FileKind::Png: return ReadPngFile(in, &picture->indexed, &picture->colour, &picture->truecolour, note, error);
    case FileKind::Jpeg: picture->truecolour = true; return ReadJpegFile(in, &picture->colour, note, error);
    case FileKind::Gif: *error = in + ": a GIF file; write takes PNG, BMP and JPEG files"; return false;
    case FileKind::Other: break;
    }
    *error = in + ": not a PNG, BMP or JPEG file; write takes those";
    return false;
}

// A truecolour picture's pixels over the background and quantised into its indexed bitmap.
// Returns -1 when done, or an exit status.
int QuantisePicture(const std::string &in, const QuantiseSettings &settings, Picture *picture, QuantiseOutcome *outcome,
                    Report &report) {
    if (picture->colour.HasAlpha()) CompositeOnto(&picture->colour, settings.background);
    if (Interrupted()) return Cancelled(report, in, ERR_NONE);
    std::string error;
    if (!Quantise(picture->colour, settings, &picture->indexed, outcome, &error)) {
        return outcome->cancelled ? Cancelled(report, in, ERR_NONE) : ToolError(report, in + ": " + error);
    }
    return -1;
}

// One PNG, BMP or JPEG file, or the rectangle of it, into a GIF file.
int WriteFile(const Module &module, const std::string &in, const Target &target, const Options &options,
              const FileProgress &progress, Report &report) {
    Picture picture;
    std::string note, error;
    if (!ReadPicture(in, &picture, &note, &error)) return ToolError(report, error);
    if (!note.empty() && !options.quiet) report.Error(note);
    QuantiseOutcome outcome;
    if (picture.truecolour) {
        const int quantised = QuantisePicture(in, options.quantise, &picture, &outcome, report);
        if (quantised >= 0) return quantised;
    } else if ((options.given & QUANTISE_OPTIONS) != 0 && !options.quiet) {
        report.Error(in +
                     ": note: an indexed image is written with its own palette; --colors, --no-dither and "
                     "--background apply to images that are quantised");
    }
    Bitmap &bitmap = picture.indexed;
    if (!options.hasRect && bitmap.Height() > 0x10000) {
        return ToolError(report, in + ": " + std::to_string(bitmap.Height()) +
                                     " rows; a request addresses at most 65536, so choose some with --rect");
    }
    uint16_t rect[4] = {0, 0, static_cast<uint16_t>(bitmap.Width() - 1), static_cast<uint16_t>(bitmap.Height() - 1)};
    if (options.hasRect) std::memcpy(rect, options.rect, sizeof rect);
    if (Interrupted()) return Cancelled(report, in, ERR_NONE);

    ChannelBlock channel(target.writing);
    if (!channel.Valid()) return ToolError(report, target.path + ": out of memory");
    BitmapRequest request = bitmap.Request(rect[0], rect[1], rect[2], rect[3]);
    ProgressHook hook = progress.Begin("writing " + target.path);
    const int16_t status = module.writeBitmap(&request, channel.Handle(), &hook);
    progress.End(status == ERR_NONE);
    // A write the module stops or refuses leaves the target as it was: the new file only replaces
    // it whole.
    if (status == ERR_CANCELLED) return Cancelled(report, target.path, status);
    if (status != ERR_NONE) return ModuleRefused(report, target.path, status);
    if (!target.Finish(&error)) return ToolError(report, error);
    if (!options.quiet) {
        int left, top, right, bottom;
        OrderedRect(rect, &left, &top, &right, &bottom);
        const std::string colours = std::to_string(bitmap.paletteCount) + " colours";
        const std::string quantised = !picture.truecolour ? ""
                                      : outcome.exact     ? ", its " + colours + " kept exactly"
                                                          : ", quantised to " + colours;
        report.Out(Format("%s: %d x %d pixels from %s%s (%s)", target.path.c_str(), right - left + 1, bottom - top + 1,
                          in.c_str(), quantised.c_str(), FileSize(target.path).c_str()));
    }
    return EXIT_DONE;
}

// What read or write converts: one file to the name given, or a batch of files into a directory.
struct Conversion {
    bool write = false;
    bool batch = false;
    bool png = true;  // read writes PNG files, else BMP
    std::vector<std::string> inputs;
    std::vector<Target> targets;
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
    struct stat info;
    if (::stat(dir.c_str(), &info) != 0) return ToolError(dir + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) return ToolError(dir + ": not a directory");
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return ToolError(dir + ": " + std::strerror(errno));

    std::map<std::pair<dev_t, ino_t>, size_t> inputAt;
    for (size_t i = 0; i < conversion->inputs.size(); ++i) {
        if (::stat(conversion->inputs[i].c_str(), &info) == 0) {
            inputAt.emplace(std::make_pair(info.st_dev, info.st_ino), i);
        }
    }
    conversion->png = !options.bmp;
    const char *extension = conversion->write ? ".gif" : conversion->png ? ".png" : ".bmp";
    const std::string folder = dir.back() == '/' ? dir : dir + "/";
    // Unique to this process, so that two batches into one directory never share one.
    const std::string staging = "." + std::to_string(::getpid()) + ".part";
    std::map<std::string, size_t> outputOf;
    for (size_t i = 0; i < conversion->inputs.size(); ++i) {
        const std::string &in = conversion->inputs[i];
        const std::string out = folder + Stem(in) + extension;
        const auto taken = outputOf.emplace(out, i);
        if (!taken.second) {
            return ToolError(conversion->inputs[taken.first->second] + " and " + in + " would both become " + out);
        }
        if (::stat(out.c_str(), &info) == 0) {
            const auto input = inputAt.find(std::make_pair(info.st_dev, info.st_ino));
            if (input != inputAt.end()) {
                return ToolError(out + ", the output for " + in + ", is the input " +
                                 conversion->inputs[input->second]);
            }
        }
        // The module's write replaces its target only with a whole new file: it needs no staging.
        conversion->targets.push_back(Target{out, conversion->write ? out : out + staging});
    }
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
    if ((options.given & TAKES_FORMAT) != 0) {
        return UsageError("--format applies to read into a directory; for one file the output's name tells");
    }
    if (!conversion->write) {
        conversion->png = HasExtension(last, ".png");
        if (!conversion->png && !HasExtension(last, ".bmp")) {
            return UsageError(last + ": the output name must end in .bmp or .png");
        }
    }
    conversion->targets.push_back(Target{last, last});
    return -1;
}

// One file as it always was, or the batch: -j files at once, one bar, a line for each file not
// converted and exit status 1 if there is any.
int Convert(const Module &module, const Options &options, const Conversion &conversion) {
    const auto convert = [&](size_t file, const FileProgress &progress, Report &report) {
        return conversion.write
                   ? WriteFile(module, conversion.inputs[file], conversion.targets[file], options, progress, report)
                   : ReadFile(module, conversion.inputs[file], conversion.targets[file], conversion.png, options,
                              progress, report);
    };
    if (!conversion.batch) {
        Report report;
        return convert(0, FileProgress{}, report);
    }
    BatchPlan plan;
    plan.files = conversion.inputs.size();
    if (conversion.write) {
        for (size_t i = 0; i < plan.files; ++i) plan.runs.push_back({i});
    } else {
        plan.runs = RunsByFile(conversion.inputs);
    }
    plan.threads = Jobs(options);
    plan.barLabel = conversion.write ? "writing" : "reading";
    const auto work = [&](size_t file, Report &report, const ProgressHook &hook) {
        if (conversion.write) QuantiseOnCallingThreadOnly();
        const int status = convert(file, FileProgress{&hook}, report);
        if (status != EXIT_DONE) conversion.targets[file].Discard();
        return status;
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

int Fill(const Module &module, const Options &options) {
    const std::string &in = options.arguments[1];
    const std::string &out = options.arguments[2];
    long value = 0;
    if (!ParseNumber(options.arguments[3], INT32_MIN, INT32_MAX, &value)) {
        return UsageError("fill: VALUE " + options.arguments[3] + " is not a number");
    }
    if (!options.hasRect) return UsageError("fill needs --rect L,T,R,B");
    Bitmap bitmap;
    std::string error;
    if (!ReadBmpFile(in, DEPTH_1 | DEPTH_8 | DEPTH_24, "fill takes 1-, 8- or 24-bit BMPs", &bitmap, &error)) {
        return ToolError(error);
    }
    BitmapRequest request = bitmap.Request(options.rect[0], options.rect[1], options.rect[2], options.rect[3]);
    const int16_t status = module.zeroImage(static_cast<int32_t>(value), &request);
    if (status != ERR_NONE) return ModuleRefused(in, status);
    if (Interrupted()) return Cancelled(in, ERR_NONE);
    if (!WriteBmpFile(out, bitmap, &error)) return ToolError(error);
    if (Interrupted()) {
        std::remove(out.c_str());
        return Cancelled(in, ERR_NONE);
    }
    if (!options.quiet) {
        std::printf("%s: columns %u to %u, rows %u to %u set to %ld\n", out.c_str(), request.left, request.right,
                    request.top, request.bottom, value);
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
    {"read", 2, SIZE_MAX, TAKES_RECT | TAKES_JOBS | TAKES_FORMAT},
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
                 {TAKES_FORMAT, "--format"}};
    for (const auto &n : names) {
        if ((given & n.bit) != 0 && (shape.takes & n.bit) == 0) return n.name;
    }
    return nullptr;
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
    }

    Module module;
    const int loaded = StartModule(options, &module);
    if (loaded >= 0) return loaded;
    InstallInterruptHandlers();
    ConfigureProgress(options.quiet, options.cancelAt);

    const std::vector<std::string> files(options.arguments.begin() + 1, options.arguments.end());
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
        result = RunDemo(module, files.empty() ? "." : files[0], options.quiet);
    }
    std::fflush(stdout);
    UnloadModule(&module);
    return result;
}
