// The help texts, in the words of someone who converts images: files, images, colours, parts and
// rows.
#include "tools/help.h"

// main prints this for help without a command, for --help without a command, and on standard error
// when no command is given. It goes through fputs, so the percent signs in P% and 100% stand
// single; in a printf format they would have to be doubled. The limits and exit statuses are typed
// in by hand: 130 and 143 are the 128 + InterruptSignal() of main, with SIGINT as 2 and SIGTERM as
// 15. The image limits appear again in the command texts below, so a change to one has to be made
// in each place.
const char USAGE[] =
    "Usage: giffilter [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Converts GIF files to PNG or BMP files, and PNG, BMP or JPEG files to GIF files, one file\n"
    "or many at once.\n"
    "\n"
    "Commands:\n"
    "  probe FILE...                  tell GIF files from others\n"
    "  info FILE...                   the size of each GIF file's first image, and how many\n"
    "                                 images it holds\n"
    "  read IN.gif OUT.png|OUT.bmp    the first image of a GIF file as an indexed PNG or an\n"
    "                                 8-bit BMP\n"
    "  read IN.gif... DIR/            each GIF file into DIR as NAME.png (or --format bmp)\n"
    "  write IN OUT.gif               a PNG, BMP or JPEG file as a GIF file; photos and other\n"
    "                                 images of many colours are reduced to at most 256\n"
    "  write IN... DIR/               each file into DIR as NAME.gif\n"
    "  fill IN.bmp OUT.bmp VALUE --rect L,T,R,B\n"
    "                                 set a rectangle of a 1-, 8- or 24-bit BMP to VALUE\n"
    "  demo [DIR]                     write, read back and compare a test picture in DIR\n"
    "  help [COMMAND]                 this text, or one command's\n"
    "\n"
    "An input of - is standard input; an output of - is standard output (read writes a PNG\n"
    "there, or a BMP with --format bmp), which must not be a terminal.\n"
    "\n"
    "Options:\n"
    "  --resize WxH     scale the image down to fit in W x H pixels, keeping its shape; Wx or\n"
    "                   xH bounds one side alone, and P% scales it to P percent, 1 to 100;\n"
    "                   a smaller image is left as it is (read, write)\n"
    "  --rect L,T,R,B   the part of the image from column L to column R and from row T to row\n"
    "                   B, both included, counted from 0 at the top left, corners in either\n"
    "                   order; it must lie inside the image (read, write, fill; once)\n"
    "  --partial        write what could be read of a damaged image, with a warning, rather\n"
    "                   than refuse it (read)\n"
    "  --colors N       at most N colours, 2 to 256 (write; default 256)\n"
    "  --no-dither      give each pixel its nearest colour, without dithering (write)\n"
    "  --background RRGGBB\n"
    "                   the colour that transparent parts are laid over, in hexadecimal\n"
    "                   (write; default ffffff, white)\n"
    "  -j, --jobs N     convert N files at once, 1 to 1024 (read, write, info and probe with\n"
    "                   several files; default: the number of processors)\n"
    "  --format png|bmp what read writes into a directory or to standard output (default png)\n"
    "  --module PATH    use this GIF filter module instead of the one installed with the tool\n"
    "  -q, --quiet      no progress bar, no summary lines and no notes\n"
    "  -h, --help       this text; after a command, that command's help\n"
    "  --version        the tool's version and the module file it uses\n"
    "\n"
    "Limits: GIF images of up to 4048 x 32768 pixels are read and written (columns 0 to 4047,\n"
    "rows 0 to 32767). A larger image is refused, with the --resize (write) or the --rect that\n"
    "takes it, and info says so beforehand.\n"
    "\n"
    "An output is written under a temporary name in its folder and takes its name only once\n"
    "complete: a failure or Ctrl-C leaves a file already there as it was, and no temporary\n"
    "file. An output that is the input is refused. A progress bar is drawn on standard error\n"
    "when it is a terminal; it reaches 100% when the output is written.\n"
    "\n"
    "Exit status, the same in every command:\n"
    "  0    success\n"
    "  1    a file that cannot be converted (not a GIF file, a damaged one, an image too\n"
    "       large) or a --rect beyond the image; in a batch, any file not converted\n"
    "  2    a usage error, or a file the tool cannot use: missing, unreadable, unwritable,\n"
    "       of a kind it does not take, or a full disk\n"
    "  130  stopped by Ctrl-C (SIGINT), 143 stopped by SIGTERM; files completed before are kept\n";

namespace {

// The batch forms, as read's and write's help ends.
#define BATCH_HELP                                                                             \
  "\n"                                                                                         \
  "With several inputs and a directory last, or a last argument that ends in /, each input\n"  \
  "becomes DIR/NAME.png (read; .bmp with --format bmp) or DIR/NAME.gif (write), NAME being\n"  \
  "the input's name without its extension; a directory named with a / at its end is made if\n" \
  "it is missing, with its parents. Two inputs of one NAME, or an output that is one of the\n" \
  "inputs, refuse the batch. -j N files are converted at once (default: the number of\n"       \
  "processors), with one bar for the batch. An output is whole or not there. A file that is\n" \
  "not converted gets one line with its reason, the others go on, and the exit status is 1.\n"

// Pairs a command's name with its help. Both members point at string literals, which last as long
// as the program, so nothing here is owned or freed and a caller may keep the pointer that
// FindHelp returns. Plain pointers also let the table be built from constants alone, with no
// constructor to run before main.
struct CommandHelp {
    // Must be spelled exactly as the user types the command, in lower case, and as main compares
    // it when it chooses what to run. FindHelp takes no abbreviation and does not fold case.
    const char *name;
    // Starts with its Usage line and ends in a newline. main prints it directly after "wrong
    // number of arguments" and its line break, and fputs adds no newline of its own, so a text
    // without the last one would leave the shell's prompt on the same line.
    const char *text;
};

// Each command that FindCommand accepts needs an entry, because main gives FindHelp's answer for
// it straight to fputs or to a %s, and neither takes a null pointer. Neighbouring literals join
// into one string, so the comma after the name is the only one wanted inside an entry: a comma
// between two lines of text would start a third member and not compile. The read and write texts
// end with BATCH_HELP, which joins them in the same way; its leading newline makes the blank line
// before the batch rules, so the line before it must end in a newline of its own.
const CommandHelp COMMAND_HELP[] = {
    {"probe",
     "Usage: giffilter probe [-j N] FILE...\n"
     "\n"
     "Tells GIF files from others by their first bytes and prints \"FILE: GIF\" or \"FILE: not\n"
     "GIF\". Exit status 0 when every file is a GIF file.\n"
     "-j N looks at N files at once; the lines still come in the files' order.\n"},
    {"info",
     "Usage: giffilter info [-j N] FILE...\n"
     "\n"
     "Prints the width and height of each GIF file's first image and its bits per pixel, how\n"
     "many images an animation holds, and where the first image lies when it does not cover\n"
     "the whole screen the file describes; or why the file cannot be read. What read would\n"
     "refuse is marked: an image larger than 4048 x 32768 pixels (with the --rect that reads\n"
     "its part), a version other than GIF87a and GIF89a, an LZW code size beyond 8, and image\n"
     "data that end before the image does.\n"
     "-j N reads N files at once; the lines still come in the files' order.\n"},
    {"read",
     "Usage: giffilter read IN.gif OUT.png|OUT.bmp [--resize WxH] [--rect L,T,R,B] [--partial]\n"
     "       giffilter read IN.gif - [--format png|bmp] [options as above]\n"
     "       giffilter read IN.gif... DIR/ [-j N] [--format png|bmp] [options as above]\n"
     "\n"
     "Writes the first image of a GIF file with its colours: .png as an indexed PNG, .bmp as\n"
     "an 8-bit Windows bitmap; other output names are refused. An animation's other images are\n"
     "left out, with a note, and so is the rest of its screen when the first image covers only\n"
     "part of it. The first image's transparent colour stays transparent in a PNG; a BMP keeps\n"
     "no transparency, and a note says so.\n"
     "A damaged image (its data end or break before its last pixel, or its LZW code size is\n"
     "beyond 8, so that its colours cannot be read) is refused, with no output; --partial\n"
     "writes what could be read, the rest filled or the colours grey, with a warning.\n"
     "--rect L,T,R,B reads that part of the image alone. --resize WxH scales the image (or the\n"
     "part) down to fit in W x H pixels, keeping its shape; Wx or xH bounds one side, P% scales\n"
     "it to P percent. A scaled image takes colours between its own, reduced again to at most\n"
     "256.\n"
     "\n"
     "Limits: GIF images of up to 4048 x 32768 pixels (columns 0 to 4047, rows 0 to 32767). A\n"
     "larger image is refused, with the --rect that reads the part that fits.\n" BATCH_HELP},
    {"write",
     "Usage: giffilter write IN OUT.gif [--resize WxH] [--rect L,T,R,B] [--colors N]\n"
     "                      [--no-dither] [--background RRGGBB]\n"
     "       giffilter write IN - [options as above]\n"
     "       giffilter write IN... DIR/ [-j N] [options as above]\n"
     "\n"
     "Writes a PNG, BMP or JPEG file as a GIF87a file; OUT must end in .gif. An indexed PNG (any\n"
     "bit depth) or an 8-bit BMP keeps its pixels and its colours. Other PNG files, 24- and\n"
     "32-bit BMP files and JPEG files are reduced to at most 256 colours (--colors N, 2 to\n"
     "256): an image of no more keeps its own exactly, any other is quantised with\n"
     "libimagequant, dithered unless --no-dither is given.\n"
     "GIF87a has no transparency: transparent and half-transparent parts, whether the file has\n"
     "an alpha channel or a transparent colour, are laid over --background RRGGBB (hexadecimal;\n"
     "default ffffff, white), and a note says so.\n"
     "--rect L,T,R,B writes that part of the image alone; the colours are chosen for the whole\n"
     "image. --resize WxH scales the image (after --rect, the part) down to fit in W x H pixels,\n"
     "keeping its shape; Wx or xH bounds one side, P% scales it to P percent; its colours are\n"
     "then chosen for the scaled image.\n"
     "\n"
     "Limits: GIF images of up to 4048 x 32768 pixels (columns 0 to 4047, rows 0 to 32767). A\n"
     "larger image is refused with the --resize that scales it to fit and the --rect that\n"
     "writes the part that fits: a 4080 x 3072 photo takes --resize 4048x.\n" BATCH_HELP},
    {"fill",
     "Usage: giffilter fill IN.bmp OUT.bmp VALUE --rect L,T,R,B\n"
     "\n"
     "Sets every pixel of the rectangle of a 1-, 8- or 24-bit uncompressed BMP to VALUE and\n"
     "writes the result to OUT, which must end in .bmp. VALUE is 0 to 255: a colour's number\n"
     "in the palette at 8 bits, a grey at 24 bits, and its lowest bit at 1 bit. The rectangle\n"
     "must lie inside the bitmap.\n"
     "\n"
     "Limits: columns 0 to 4047 (0 to 32383 of a 1-bit bitmap) and rows 0 to 32767.\n"},
    {"demo",
     "Usage: giffilter demo [DIR]\n"
     "\n"
     "Draws a 256-colour test picture, writes it to DIR/demo.gif, reads it back, checks that\n"
     "its pixels and colours are identical, writes DIR/demo.png and prints the sizes, the\n"
     "timings and the check's result. DIR (default: the current directory) must exist.\n"},
    {"help", "Usage: giffilter help [COMMAND]\n"},
};

}  // namespace

// Looks through the table from the top and returns the text of the entry whose name is the whole
// of the command. "help read" gives read's text, while "help Read" or "help rea" finds none. The
// general text is not in the table: main picks USAGE itself when help stands alone, and "help
// help" gets the one-line entry at the table's end.
const char *FindHelp(const std::string &command) {
    for (const CommandHelp &help : COMMAND_HELP) {
        // The string on the left makes this a comparison of characters. Between two plain char
        // pointers the same operator would compare addresses, so the parameter's type matters if
        // it is ever changed.
        if (command == help.name) return help.text;
    }
    // Null is the answer for an unknown name, and an empty name ends here too, since no entry has
    // one. main turns it into the usage error "no command NAME" for help's argument, so a caller
    // that passes on a user's own words has to test for it before printing.
    return nullptr;
}
