// giffilter: a command-line host for the GIF filter module. It loads the module as any host does
// and turns GIF files into BMP or PNG files and back.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/image_files.h"
#include "tools/module.h"
#include "tools/progress.h"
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
    "  write IN.bmp|IN.png OUT.gif    encode an 8-bit indexed BMP or indexed PNG as a GIF file\n"
    "  fill IN.bmp OUT.bmp VALUE --rect L,T,R,B\n"
    "                                 set a rectangle of a 1-, 8- or 24-bit BMP to VALUE\n"
    "  demo [DIR]                     write, read back and compare a test picture in DIR\n"
    "  help [COMMAND]                 this text, or one command's\n"
    "\n"
    "Options:\n"
    "  --rect L,T,R,B   the inclusive rectangle of columns L to R and rows T to B, counted\n"
    "                   from the top left (read, write, fill)\n"
    "  --module PATH    load this module instead of the one built beside the tool\n"
    "  -q, --quiet      no progress bar and no summary lines\n"
    "  -h, --help       this text; after a command, that command's help\n"
    "\n"
    "A progress bar is drawn on standard error when it is a terminal; Ctrl-C stops a read or\n"
    "write and leaves no output file.\n"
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
     "Usage: giffilter write IN.bmp|IN.png OUT.gif [--rect L,T,R,B]\n"
     "\n"
     "Encodes an 8-bit indexed BMP or an indexed PNG (any bit depth) as a GIF87a file\n"
     "(WRITEBITMAP), with the image's palette as its colour table. Nothing is converted: other\n"
     "kinds of image are refused. With --rect only the rectangle is written.\n"},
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

struct Options {
    std::string modulePath;
    bool quiet = false;
    bool help = false;
    int cancelAt = -1;
    bool hasRect = false;
    uint16_t rect[4] = {};  // left, top, right, bottom as given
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

// Options may stand anywhere; "--" ends them. Returns -1 to go on, or an exit status.
int ParseOptions(int argc, char **argv, Options *options) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // "-5" is a fill value, not an option.
        const bool negativeNumber = arg.size() >= 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
        if (optionsEnded || arg.size() < 2 || arg[0] != '-' || negativeNumber) {
            options->arguments.push_back(arg);
            continue;
        }
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const bool takesValue = name == "--module" || name == "--rect" || name == "--cancel-at";
        std::string value;
        if (takesValue) {
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return UsageError(name + " needs a value");
            }
        } else if (equals != std::string::npos) {
            return UsageError(name + " takes no value");
        }
        if (arg == "--") {
            optionsEnded = true;
        } else if (name == "--help" || name == "-h") {
            options->help = true;
        } else if (name == "--quiet" || name == "-q") {
            options->quiet = true;
        } else if (name == "--module") {
            if (value.empty()) return UsageError("--module needs a path");
            options->modulePath = value;
        } else if (name == "--rect") {
            if (!ParseRect(value, options->rect)) {
                return UsageError("--rect " + value + ": expected L,T,R,B, four numbers from 0 to 65535");
            }
            options->hasRect = true;
        } else if (name == "--cancel-at") {
            // Not in the help: lets tests stop an operation at a chosen percentage.
            long percent = 0;
            if (!ParseNumber(value, 0, 100, &percent)) return UsageError("--cancel-at takes a percentage");
            options->cancelAt = static_cast<int>(percent);
        } else {
            return UsageError("unknown option " + arg);
        }
    }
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

bool ReadIndexedImage(const std::string &in, const char *needs, Bitmap *bitmap, std::string *note, std::string *error) {
    FileKind kind = FileKind::Other;
    if (!SniffFile(in, &kind, error)) return false;
    switch (kind) {
    case FileKind::Bmp: return ReadBmpFile(in, DEPTH_8, needs, bitmap, error);
    case FileKind::Png: return ReadPngFile(in, bitmap, note, error);
    case FileKind::Gif: *error = in + ": a GIF file; write takes an 8-bit indexed BMP or an indexed PNG"; return false;
    case FileKind::Other: break;
    }
    *error = in + ": neither a BMP nor a PNG file; write takes an 8-bit indexed BMP or an indexed PNG";
    return false;
}

int Write(const Module &module, const Options &options) {
    const std::string &in = options.arguments[1];
    const std::string &out = options.arguments[2];
    Bitmap bitmap;
    std::string note, error;
    if (!ReadIndexedImage(in, "write takes 8-bit indexed images and converts nothing", &bitmap, &note, &error)) {
        return ToolError(error);
    }
    if (!note.empty() && !options.quiet) std::fprintf(stderr, "giffilter: %s\n", note.c_str());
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
        std::printf("%s: %d x %d pixels from %s (%s)\n", out.c_str(), right - left + 1, bottom - top + 1, in.c_str(),
                    FileSize(out).c_str());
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
    bool rect;
};

const CommandShape COMMANDS[] = {
    {"probe", 1, SIZE_MAX, false}, {"info", 1, SIZE_MAX, false}, {"read", 2, 2, true},
    {"write", 2, 2, true},         {"fill", 3, 3, true},         {"demo", 0, 1, false},
};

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

int main(int argc, char **argv) {
    Options options;
    const int parsed = ParseOptions(argc, argv, &options);
    if (parsed >= 0) return parsed;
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
    if (options.hasRect && !shape->rect) return UsageError("--rect does not apply to " + command);

    Module module;
    std::string error;
    const std::string path = options.modulePath.empty() ? DefaultModulePath() : options.modulePath;
    if (!LoadModule(path, &module, &error)) return ToolError(error);
    // A host initialises the module once after loading it.
    const int32_t initialised = module.libMain(0);
    if (initialised != 1) {
        UnloadModule(&module);
        std::fprintf(stderr, "giffilter: the module %s refused to start (LibMain answered %d)\n", path.c_str(),
                     static_cast<int>(initialised));
        return EXIT_REFUSED;
    }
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
