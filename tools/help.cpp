// The help texts.
#include "tools/help.h"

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

namespace {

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

}  // namespace

const char *FindHelp(const std::string &command) {
    for (const CommandHelp &help : COMMAND_HELP) {
        if (command == help.name) return help.text;
    }
    return nullptr;
}
