// The demo command.
#pragma once

#include <string>

#include "tools/module.h"

// demo [DIR]: draws a picture, writes DIR/demo.gif, reads it back, compares, writes DIR/demo.png.
int RunDemo(const Module &module, const std::string &dir, bool quiet);
