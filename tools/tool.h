// What the tool's commands share: exit codes and the way they report.
#pragma once

#include <cstdint>
#include <string>

#include "tools/module.h"

constexpr int EXIT_DONE = 0;
constexpr int EXIT_REFUSED = 1;  // the module refused the file or request, or the work was cancelled
constexpr int EXIT_TOOL = 2;     // a usage or file error of the tool itself

// "giffilter: message" on standard error; returns EXIT_TOOL.
int ToolError(const std::string &message);
// "giffilter: file: NAME (value): meaning" on standard error; returns EXIT_REFUSED.
int ModuleRefused(const std::string &file, int16_t status);
// "giffilter: file: cancelled" with the status that said so; returns EXIT_REFUSED.
int Cancelled(const std::string &file, int16_t status);

// demo [DIR]: draws a picture, writes DIR/demo.gif, reads it back, compares, writes DIR/demo.png.
int RunDemo(const Module &module, const std::string &dir, bool quiet);
