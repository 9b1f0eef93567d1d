// The tool's reports.
#include "tools/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tools/module.h"

// Builds the tool's messages and pairs each kind of failure with an exit code. The failure
// functions compose one line, hand it to a Report and return the code for the caller to exit with.
// A Report either prints a line at once or keeps it until Print. The overloads without a Report
// make a local one that doesn't hold, so their line is out before they return.
std::string Format(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The measuring pass uses up `arguments`, so the writing pass needs its own copy, taken
    // beforehand.
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own; a negative length
    // from the first pass gives an empty string.
    if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    return text;
}

void Report::Add(bool error, const std::string &text) {
    if (hold_) {
        // The newline is stored with the text because Print uses fputs, which adds none. Held
        // lines are lost if the Report goes before Print is called.
        lines_.push_back(Line{error, text + "\n"});
    } else {
        std::fprintf(error ? stderr : stdout, "%s\n", text.c_str());
    }
}

void Report::Error(const std::string &text) { Add(true, "giffilter: " + text); }

void Report::Out(const std::string &text, bool onStandardError) { Add(onStandardError, text); }

void Report::Print() {
    for (const Line &line : lines_) std::fputs(line.text.c_str(), line.error ? stderr : stdout);
    lines_.clear();
}

int RefusalExit(int16_t status) {
    switch (status) {
    case ERR_DISK_FULL:
    case ERR_END_OF_FILE:
    case ERR_FILE_NOT_FOUND:
    case ERR_PARAM:
    case ERR_PERMISSION:
    case ERR_OPEN_SOURCE:
    case ERR_OPEN_TARGET: return EXIT_TOOL;
    default: return EXIT_REFUSED;
    }
}

std::string RefusalWords(int16_t status) {
    switch (status) {
    case ERR_DISK_FULL: return std::strerror(ENOSPC);
    case ERR_PERMISSION: return std::strerror(EACCES);
    case ERR_FILE_NOT_FOUND: return std::strerror(ENOENT);
    case ERR_END_OF_FILE:
    case ERR_PARAM: return std::strerror(EIO);
    // The system's words don't imply EXIT_TOOL: RefusalExit leaves this status to its default,
    // EXIT_REFUSED.
    case ERR_NO_MEMORY: return std::strerror(ENOMEM);
    case ERR_OPEN_SOURCE: return "cannot be opened for reading (another program may be writing it)";
    case ERR_OPEN_TARGET: return "cannot be created";
    case ERR_NOT_GIF: return "not a GIF file: it does not begin with a GIF signature";
    default: return StatusMeaning(status);
    }
}

int ToolError(Report &report, const std::string &message) {
    report.Error(message);
    return EXIT_TOOL;
}

int ModuleRefused(Report &report, const std::string &file, int16_t status, const std::string &words) {
    report.Error(file + ": " + (words.empty() ? RefusalWords(status) : words) + " [" + StatusName(status) + "]");
    return RefusalExit(status);
}

int Cancelled(Report &report, const std::string &file, int16_t status) {
    // ERR_NONE means the module gave no status to show, so the brackets are left out.
    report.Error(file + (status == ERR_NONE ? ": cancelled" : ": cancelled [" + StatusName(status) + "]"));
    return EXIT_REFUSED;
}

int ToolError(const std::string &message) {
    Report report;
    return ToolError(report, message);
}

int ModuleRefused(const std::string &file, int16_t status, const std::string &words) {
    Report report;
    return ModuleRefused(report, file, status, words);
}

int Cancelled(const std::string &file, int16_t status) {
    Report report;
    return Cancelled(report, file, status);
}
