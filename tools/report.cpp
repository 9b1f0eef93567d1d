// The tool's reports.
#include "tools/report.h"

#include <cstdarg>
#include <cstdio>

#include "tools/module.h"

std::string Format(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    return text;
}

void Report::Error(const std::string &text) {
    if (hold_) {
        lines_.push_back(Line{true, "giffilter: " + text + "\n"});
    } else {
        std::fprintf(stderr, "giffilter: %s\n", text.c_str());
    }
}

void Report::Out(const std::string &text) {
    if (hold_) {
        lines_.push_back(Line{false, text + "\n"});
    } else {
        std::printf("%s\n", text.c_str());
    }
}

void Report::Print() {
    for (const Line &line : lines_) std::fputs(line.text.c_str(), line.error ? stderr : stdout);
    lines_.clear();
}

int ToolError(Report &report, const std::string &message) {
    report.Error(message);
    return EXIT_TOOL;
}

int ModuleRefused(Report &report, const std::string &file, int16_t status) {
    report.Error(file + ": " + DescribeStatus(status));
    return EXIT_REFUSED;
}

int Cancelled(Report &report, const std::string &file, int16_t status) {
    report.Error(file + (status == ERR_NONE ? ": cancelled" : ": cancelled (" + DescribeStatus(status) + ")"));
    return EXIT_REFUSED;
}

int ToolError(const std::string &message) {
    Report report;
    return ToolError(report, message);
}

int ModuleRefused(const std::string &file, int16_t status) {
    Report report;
    return ModuleRefused(report, file, status);
}

int Cancelled(const std::string &file, int16_t status) {
    Report report;
    return Cancelled(report, file, status);
}
