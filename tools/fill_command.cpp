// fill: a rectangle of a BMP set to one value by the module.
#include "tools/commands.h"
#include "tools/request_limits.h"

// fill IN OUT VALUE: the checks of the command line and of the output before the module loads.
int PlanFill(const Options &options) {
    // The indexes count the command itself as argument 0, so IN is 1, OUT is 2 and VALUE is 3.
    // main checks the number of arguments before it calls this.
    const std::string &out = options.arguments[2];
    long value = 0;
    if (!ParseNumber(options.arguments[3], INT32_MIN, INT32_MAX, &value)) {
        return UsageError("fill: VALUE " + options.arguments[3] + " is not a number");
    }
    // Fill reads options.rect without asking again, so a missing rectangle has to stop here.
    if (!options.hasRect) return UsageError("fill needs --rect L,T,R,B");
    if (!IsStandardStream(out) && !HasExtension(out, ".bmp")) {
        return UsageError(out + ": fill makes BMP files; the output name must end in .bmp");
    }
    // main returns a result of 0 or more as the exit status; a negative one lets it go on to load
    // the module.
    return CheckOneOutput(options.arguments[1], out);
}

int Fill(const Module &module, const Options &options) {
    const Source in = SourceOf(options.arguments[1]);
    const std::string &out = options.arguments[2];
    // VALUE is parsed a second time because PlanFill hands back only a status. The result can be
    // ignored: the same text already passed there with the same bounds.
    long value = 0;
    (void)ParseNumber(options.arguments[3], INT32_MIN, INT32_MAX, &value);
    Bitmap bitmap;
    std::string error;
    if (!ReadBmpFile(in.path, DEPTH_1 | DEPTH_8 | DEPTH_24, "fill takes 1-, 8- or 24-bit BMPs", &bitmap, &error)) {
        return ToolError(in.name + ": " + error);
    }
    const int columns = bitmap.BitCount() == 1 ? MODULE_COLUMNS_1BIT : MODULE_COLUMNS;
    // The limit on columns depends on the depth, so the rectangle can only be checked once the
    // file is read, and it must be checked before a request is made from it.
    const std::string problem = RectProblem(options.rect, bitmap.Width(), bitmap.Height(), columns, "fills");
    Report report;
    if (!problem.empty()) {
        report.Error(in.name + ": " + problem);
        return EXIT_REFUSED;
    }
    BitmapRequest request = bitmap.Request(options.rect[0], options.rect[1], options.rect[2], options.rect[3]);
    // The module changes the bitmap in memory. A refusal or an interrupt returns before
    // WriteOwnFile, so neither gives an output.
    const int16_t status = module.zeroImage(static_cast<int32_t>(value), &request);
    if (status != ERR_NONE) return ModuleRefused(report, in.name, status);
    if (Interrupted()) return Cancelled(report, in.name, ERR_NONE);
    FileProgress progress;
    uint64_t written = 0;
    const int saved = WriteOwnFile(bitmap, false, out, in, progress, report, &written);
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
