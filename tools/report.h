// How the tool's commands report: exit codes, the lines one file's work prints, and the messages
// of the three ways a file can fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int EXIT_DONE = 0;
constexpr int EXIT_REFUSED = 1;  // the module refused the file or request, or the work was cancelled
constexpr int EXIT_TOOL = 2;     // a usage or file error of the tool itself

// printf's formatting into a string.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The lines one file's work prints. A single file's go out at once; a file of a batch holds its
// lines until it is done, so that the batch prints them whole, never mixed with another thread's
// and never over its bar.
class Report {
public:
    explicit Report(bool hold = false) : hold_(hold) {}
    // "giffilter: text" on standard error.
    void Error(const std::string &text);
    // "text" on standard output.
    void Out(const std::string &text);
    // Prints the lines held, in the order they came, and forgets them.
    void Print();
    bool Empty() const { return lines_.empty(); }

private:
    struct Line {
        bool error;
        std::string text;
    };
    bool hold_;
    std::vector<Line> lines_;
};

// "giffilter: message" on standard error; returns EXIT_TOOL.
int ToolError(Report &report, const std::string &message);
// "giffilter: file: NAME (value): meaning" on standard error; returns EXIT_REFUSED.
int ModuleRefused(Report &report, const std::string &file, int16_t status);
// "giffilter: file: cancelled" with the status that said so; returns EXIT_REFUSED.
int Cancelled(Report &report, const std::string &file, int16_t status);
// The same, printed at once.
int ToolError(const std::string &message);
int ModuleRefused(const std::string &file, int16_t status);
int Cancelled(const std::string &file, int16_t status);
