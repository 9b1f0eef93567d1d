// giffilter: a command-line host for the GIF filter module. It loads the module as any host does
// and turns GIF files into BMP or PNG files and back.
#include <getopt.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/image_files.h"
#include "tools/module.h"
#include "tools/progress.h"
#include "tools/quantise.h"
#include "tools/tool.h"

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
    "  write IN OUT.gif               encode a PNG, BMP or JPEG file as a GIF file, quantising\n"
    "                                 truecolour images to at most 256 colours\n"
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
    "  --module PATH    load this module instead of the one built or installed with the tool\n"
    "  -q, --quiet      no progress bar and no summary lines\n"
    "  -h, --help       this text; after a command, that command's help\n"
    "  --version        the tool's version and the file of the module it loads\n"
    "\n"
    "A progress bar is drawn on standard error when it is a terminal; Ctrl-C stops a read or\n"
    "write and leaves no new output file (a stopped write leaves a file already at OUT as it was).\n"
    "Exit status: 0 success, 1 the module refused the file or request, or the work was\n"
    "cancelled, 2 a usage or file error of the tool.\n";

struct CommandHelp {
    const char *name;
    const char *text;
};

const CommandHelp COMMAND_HELP[] = {
    {"probe",
     "Usage: giffilter probe FILE...\n"
     "\n"
     "Asks the module (GETBITMAPVALID) whether each file begins with a GIF signature and prints\n"
     "\"FILE: GIF\" or \"FILE: not GIF\". Exit status 0 when every file is a GIF file.\n"},
    {"info",
     "Usage: giffilter info FILE...\n"
     "\n"
     "Prints the width, height and bits per pixel of each file's first image (GETBITMAPINFO),\n"
     "or the status with which the module refused the file.\n"},
    {"read",
     "Usage: giffilter read IN.gif OUT.bmp|OUT.png [--rect L,T,R,B]\n"
     "\n"
     "Decodes the first image of IN into an 8-bit bitmap (READBITMAP) and writes it with its\n"
     "palette: .bmp as an 8-bit Windows bitmap file, .png as an indexed PNG.\n"
     "With --rect only the rectangle is decoded and OUT holds the rectangle alone; pixels of\n"
     "the rectangle that lie outside the image are 0.\n"},
    {"write",
     "Usage: giffilter write IN OUT.gif [--rect L,T,R,B] [--colors N] [--no-dither]\n"
     "                      [--background RRGGBB]\n"
     "\n"
     "Encodes a PNG, BMP or JPEG file as a GIF87a file (WRITEBITMAP). An indexed PNG (any bit\n"
     "depth) or an 8-bit BMP is written as it is, with its palette as the colour table.\n"
     "Truecolour and grey PNG files, 24- and 32-bit BMP files and JPEG files become at most 256\n"
     "colours (--colors N, 2 to 256): an image of no more keeps its own exactly, any other is\n"
     "quantised with libimagequant, dithered unless --no-dither is given. GIF87a has no\n"
     "transparency: pixels that are not opaque are laid over --background RRGGBB (hexadecimal;\n"
     "default ffffff, white). With --rect only the rectangle is written; the colours are chosen\n"
     "for the whole image.\n"},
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
    OPT_MODULE = 256,
    OPT_RECT,
    OPT_CANCEL_AT,
    OPT_VERSION,
    OPT_COLORS,
    OPT_NO_DITHER,
    OPT_BACKGROUND,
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
    {nullptr, 0, nullptr, 0},
};

// The options that only some commands take, as bits of Options::given and CommandShape::takes.
constexpr unsigned TAKES_RECT = 1, TAKES_COLORS = 2, TAKES_NO_DITHER = 4, TAKES_BACKGROUND = 8;
constexpr unsigned QUANTISE_OPTIONS = TAKES_COLORS | TAKES_NO_DITHER | TAKES_BACKGROUND;

struct Options {
    std::string modulePath;
    bool quiet = false;
    bool help = false;
    bool version = false;
    int cancelAt = -1;
    bool hasRect = false;
    uint16_t rect[4] = {};  // left, top, right, bottom as given
    QuantiseSettings quantise;
    unsigned given = 0;  // TAKES_ bits of the options given
    std::vector<std::string> arguments;  // the command, then its arguments
};

const char *FindHelp(const std::string &command) {
    for (const CommandHelp &help : COMMAND_HELP) {
        if (command == help.name) return help.text;
    }
    return nullptr;
}

int UsageError(const std::string &message) {
    std::fprintf(stderr, "giffilter: %s\n(giffilter --help lists the commands)\n", message.c_str());
    return EXIT_TOOL;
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
    const char shortOptions[] = "-:hq";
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

// Runs one file's work on each file's channel: a file the tool cannot read is reported and the
// others still go; Ctrl-C stops between files.
template <typename Work>
int ForEachFile(const std::vector<std::string> &files, Work work) {
    int result = EXIT_DONE;
    for (const std::string &file : files) {
        if (Interrupted()) return Cancelled(file, ERR_NONE);
        std::string error;
        if (!CheckInputFile(file, &error)) {
            result = Worse(result, ToolError(error));
            continue;
        }
        ChannelBlock channel(file);
        if (!channel.Valid()) return ToolError(file + ": out of memory");
        result = Worse(result, work(file, channel));
    }
    return result;
}

int Probe(const Module &module, const std::vector<std::string> &files) {
    return ForEachFile(files, [&](const std::string &file, const ChannelBlock &channel) {
        const int16_t status = module.getBitmapValid(channel.Handle());
        if (status == ERR_NONE) {
            std::printf("%s: GIF\n", file.c_str());
            return EXIT_DONE;
        }
        if (status == ERR_NOT_GIF) {
            std::printf("%s: not GIF\n", file.c_str());
            return EXIT_REFUSED;
        }
        return ModuleRefused(file, status);
    });
}

int Info(const Module &module, const std::vector<std::string> &files) {
    return ForEachFile(files, [&](const std::string &file, const ChannelBlock &channel) {
        BitmapSize size{};
        const int16_t status = module.getBitmapInfo(channel.Handle(), &size);
        if (status != ERR_NONE) return ModuleRefused(file, status);
        std::printf("%s: %u x %u, %d bits per pixel\n", file.c_str(), size.width, size.height, size.bitsPerPixel);
        return EXIT_DONE;
    });
}

// A grey ramp for an image whose palette the module could not import.
void GreyPalette(Bitmap *bitmap) {
    for (int i = 0; i < 256; ++i) {
        const auto level = static_cast<uint8_t>(i);
        bitmap->palette[i] = RGBQUAD{level, level, level, 0};
    }
    bitmap->paletteCount = 256;
}

int Read(const Module &module, const Options &options) {
    const std::string &in = options.arguments[1];
    const std::string &out = options.arguments[2];
    const bool png = HasExtension(out, ".png");
    if (!png && !HasExtension(out, ".bmp")) return UsageError(out + ": the output name must end in .bmp or .png");
    std::string error;
    if (!CheckInputFile(in, &error)) return ToolError(error);
    ChannelBlock channel(in);
    if (!channel.Valid()) return ToolError(in + ": out of memory");

    BitmapSize size{};
    int16_t status = module.getBitmapInfo(channel.Handle(), &size);
    if (status != ERR_NONE) return ModuleRefused(in, status);
    if (size.width == 0 || size.height == 0) {
        std::fprintf(stderr, "giffilter: %s: the first image is %u x %u pixels; there is nothing to read\n", in.c_str(),
                     size.width, size.height);
        return EXIT_REFUSED;
    }
    uint16_t rect[4] = {0, 0, static_cast<uint16_t>(size.width - 1), static_cast<uint16_t>(size.height - 1)};
    if (options.hasRect) std::memcpy(rect, options.rect, sizeof rect);
    int left, top, right, bottom;
    OrderedRect(rect, &left, &top, &right, &bottom);
    if (options.hasRect && !options.quiet && (right >= size.width || bottom >= size.height)) {
        std::fprintf(stderr, "giffilter: %s: note: the rectangle reaches beyond the %u x %u image; its pixels there are 0\n",
                     in.c_str(), size.width, size.height);
    }
    // The bitmap reaches to the rectangle's far corner: the module places image row f at picture
    // row f and column x at column x, so the rectangle's bottom row is the bitmap's last.
    Bitmap bitmap;
    if (!bitmap.Allocate(right + 1, bottom + 1, 8, &error)) return ToolError(in + ": " + error);
    if (Interrupted()) return Cancelled(in, ERR_NONE);

    BitmapRequest request = bitmap.Request(rect[0], rect[1], rect[2], rect[3]);
    ProgressHook hook = BeginProgress(("reading " + in).c_str());
    status = module.readBitmap(channel.Handle(), &request, &hook);
    EndProgress(status == ERR_NONE);
    if (status == ERR_CANCELLED) return Cancelled(in, status);
    if (status != ERR_NONE) return ModuleRefused(in, status);
    bitmap.paletteCount = request.paletteCount;
    if (request.paletteCount < 0) {
        std::fprintf(stderr, "giffilter: %s: note: the palette could not be read (%s); a grey ramp is written instead\n",
                     in.c_str(), StatusName(request.paletteCount).c_str());
        GreyPalette(&bitmap);
    }

    Bitmap crop;
    const Bitmap *result = &bitmap;
    if (options.hasRect) {
        if (!CropBitmap(bitmap, request.left, request.top, request.right, request.bottom, &crop, &error)) {
            return ToolError(in + ": " + error);
        }
        result = &crop;
    }
    if (Interrupted()) return Cancelled(in, ERR_NONE);
    const bool written = png ? WritePngFile(out, *result, &error) : WriteBmpFile(out, *result, &error);
    if (!written) return ToolError(error);
    if (Interrupted()) {
        std::remove(out.c_str());
        return Cancelled(in, ERR_NONE);
    }
    if (!options.quiet) {
        std::printf("%s: %d x %d pixels, %d palette entries, from %s (%s)\n", out.c_str(), result->Width(),
                    result->Height(), result->paletteCount, in.c_str(), FileSize(out).c_str());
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
    case FileKind::Png:
        return ReadPngFile(in, &picture->indexed, &picture->colour, &picture->truecolour, note, error);
    case FileKind::Jpeg: picture->truecolour = true; return ReadJpegFile(in, &picture->colour, note, error);
    case FileKind::Gif: *error = in + ": a GIF file; write takes PNG, BMP and JPEG files"; return false;
    case FileKind::Other: break;
    }
    *error = in + ": not a PNG, BMP or JPEG file; write takes those";
    return false;
}

// A truecolour picture's pixels over the background and quantised into its indexed bitmap.
// Returns -1 when done, or an exit status.
int QuantisePicture(const std::string &in, const QuantiseSettings &settings, Picture *picture,
                    QuantiseOutcome *outcome) {
    if (picture->colour.HasAlpha()) CompositeOnto(&picture->colour, settings.background);
    if (Interrupted()) return Cancelled(in, ERR_NONE);
    std::string error;
    if (!Quantise(picture->colour, settings, &picture->indexed, outcome, &error)) {
        return outcome->cancelled ? Cancelled(in, ERR_NONE) : ToolError(in + ": " + error);
    }
    return -1;
}

int Write(const Module &module, const Options &options) {
    const std::string &in = options.arguments[1];
    const std::string &out = options.arguments[2];
    Picture picture;
    std::string note, error;
    if (!ReadPicture(in, &picture, &note, &error)) return ToolError(error);
    if (!note.empty() && !options.quiet) std::fprintf(stderr, "giffilter: %s\n", note.c_str());
    QuantiseOutcome outcome;
    if (picture.truecolour) {
        const int quantised = QuantisePicture(in, options.quantise, &picture, &outcome);
        if (quantised >= 0) return quantised;
    } else if ((options.given & QUANTISE_OPTIONS) != 0 && !options.quiet) {
        std::fprintf(stderr,
                     "giffilter: %s: note: an indexed image is written with its own palette; --colors, --no-dither "
                     "and --background apply to images that are quantised\n",
                     in.c_str());
    }
    Bitmap &bitmap = picture.indexed;
    if (!options.hasRect && bitmap.Height() > 0x10000) {
        return ToolError(in + ": " + std::to_string(bitmap.Height()) +
                         " rows; a request addresses at most 65536, so choose some with --rect");
    }
    uint16_t rect[4] = {0, 0, static_cast<uint16_t>(bitmap.Width() - 1), static_cast<uint16_t>(bitmap.Height() - 1)};
    if (options.hasRect) std::memcpy(rect, options.rect, sizeof rect);
    if (Interrupted()) return Cancelled(in, ERR_NONE);

    ChannelBlock channel(out);
    if (!channel.Valid()) return ToolError(out + ": out of memory");
    BitmapRequest request = bitmap.Request(rect[0], rect[1], rect[2], rect[3]);
    ProgressHook hook = BeginProgress(("writing " + out).c_str());
    const int16_t status = module.writeBitmap(&request, channel.Handle(), &hook);
    EndProgress(status == ERR_NONE);
    // A write the module stops or refuses leaves OUT as it was: the new file only replaces it whole.
    if (status == ERR_CANCELLED) return Cancelled(out, status);
    if (status != ERR_NONE) return ModuleRefused(out, status);
    if (!options.quiet) {
        int left, top, right, bottom;
        OrderedRect(rect, &left, &top, &right, &bottom);
        const std::string colours = std::to_string(bitmap.paletteCount) + " colours";
        const std::string quantised = !picture.truecolour ? ""
                                      : outcome.exact     ? ", its " + colours + " kept exactly"
                                                          : ", quantised to " + colours;
        std::printf("%s: %d x %d pixels from %s%s (%s)\n", out.c_str(), right - left + 1, bottom - top + 1, in.c_str(),
                    quantised.c_str(), FileSize(out).c_str());
    }
    return EXIT_DONE;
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
    {"probe", 1, SIZE_MAX, 0},
    {"info", 1, SIZE_MAX, 0},
    {"read", 2, 2, TAKES_RECT},
    {"write", 2, 2, TAKES_RECT | QUANTISE_OPTIONS},
    {"fill", 3, 3, TAKES_RECT},
    {"demo", 0, 1, 0},
};

// The first option given that the command does not take, or nullptr.
const char *OptionNotTaken(const CommandShape &shape, unsigned given) {
    const struct {
        unsigned bit;
        const char *name;
    } names[] = {{TAKES_RECT, "--rect"}, {TAKES_COLORS, "--colors"}, {TAKES_NO_DITHER, "--no-dither"},
                 {TAKES_BACKGROUND, "--background"}};
    for (const auto &n : names) {
        if ((given & n.bit) != 0 && (shape.takes & n.bit) == 0) return n.name;
    }
    return nullptr;
}

}  // namespace

int ToolError(const std::string &message) {
    std::fprintf(stderr, "giffilter: %s\n", message.c_str());
    return EXIT_TOOL;
}

int ModuleRefused(const std::string &file, int16_t status) {
    std::fprintf(stderr, "giffilter: %s: %s\n", file.c_str(), DescribeStatus(status).c_str());
    return EXIT_REFUSED;
}

int Cancelled(const std::string &file, int16_t status) {
    if (status == ERR_NONE) {
        std::fprintf(stderr, "giffilter: %s: cancelled\n", file.c_str());
    } else {
        std::fprintf(stderr, "giffilter: %s: cancelled (%s)\n", file.c_str(), DescribeStatus(status).c_str());
    }
    return EXIT_REFUSED;
}

namespace {

// Loads the module the options name, or the default one, and initialises it once, as a host does
// after loading it. Returns -1 when it is ready, or an exit status.
int StartModule(const Options &options, Module *module) {
    std::string error;
    const bool loaded = options.modulePath.empty() ? LoadDefaultModule(module, &error)
                                                   : LoadModule(options.modulePath, module, &error);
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

    Module module;
    const int loaded = StartModule(options, &module);
    if (loaded >= 0) return loaded;
    InstallInterruptHandlers();
    ConfigureProgress(options.quiet, options.cancelAt);

    const std::vector<std::string> files(options.arguments.begin() + 1, options.arguments.end());
    int result = EXIT_TOOL;
    if (command == "probe") {
        result = Probe(module, files);
    } else if (command == "info") {
        result = Info(module, files);
    } else if (command == "read") {
        result = Read(module, options);
    } else if (command == "write") {
        result = Write(module, options);
    } else if (command == "fill") {
        result = Fill(module, options);
    } else {
        result = RunDemo(module, files.empty() ? "." : files[0], options.quiet);
    }
    std::fflush(stdout);
    UnloadModule(&module);
    return result;
}
