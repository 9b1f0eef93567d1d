// How the tool's commands report: exit codes, the lines one file's work prints, and the messages
// of the ways a file can fail. A condition has one message whatever the file's format: the
// system's words, then, where the module refused, its status in brackets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int EXIT_DONE = 0;
// The module refused the file or the request (which includes an image or a rectangle beyond what
// it takes), or the work was cancelled.
constexpr int EXIT_REFUSED = 1;
// A usage error, or a file of the tool's own: missing, unreadable, unwritable, or a full disk.
constexpr int EXIT_TOOL = 2;

// printf's formatting into a string.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The lines one file's work prints. A file of a batch, or a single file while its bar is drawn,
// holds its lines until it is done, so that they come out whole, never mixed with another
// thread's and never over a bar.
class Report {
public:
    explicit Report(bool hold = false) : hold_(hold) {}
    // "giffilter: text" on standard error.
    void Error(const std::string &text);
    // "text" on standard output, or on standard error when standard output carries a file.
    void Out(const std::string &text, bool onStandardError = false);
    // Prints the lines held, in the order they came, and forgets them.
    void Print();
    bool Empty() const { return lines_.empty(); }

private:
    struct Line {
        bool error;
        std::string text;
    };
    void Add(bool error, const std::string &text);

    bool hold_;
    std::vector<Line> lines_;
};

// "giffilter: message" on standard error; returns EXIT_TOOL.
int ToolError(Report &report, const std::string &message);
// "giffilter: file: words [NAME (value)]" for a status the module answered about file; words
// empty for the status's own (the system's words for a file the module could not open, create or
// fill). Returns EXIT_TOOL when the status is about the file itself (missing, unwritable, a full
// disk), else EXIT_REFUSED.
int ModuleRefused(Report &report, const std::string &file, int16_t status, const std::string &words = "");
// "giffilter: file: cancelled", with the module's status in brackets when it stopped; returns
// EXIT_REFUSED.
int Cancelled(Report &report, const std::string &file, int16_t status);
// The same, printed at once.
int ToolError(const std::string &message);
int ModuleRefused(const std::string &file, int16_t status, const std::string &words = "");
int Cancelled(const std::string &file, int16_t status);

// The exit status and words ModuleRefused gives a status.
int RefusalExit(int16_t status);
std::string RefusalWords(int16_t status);
