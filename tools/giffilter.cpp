// giffilter: a command-line host for the GIF filter module. It loads the module as any host does
// and turns GIF files into BMP or PNG files and back, one file or a batch on several threads.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/demo.h"
#include "tools/help.h"

namespace {

// The arguments that name inputs: every file of probe and info, the inputs of read and write,
// fill's first. Standard input may stand for one of them.
std::vector<std::string> InputArguments(const std::string &command, const Options &options,
                                        const Conversion &conversion) {
    if (command == "probe" || command == "info") return {options.arguments.begin() + 1, options.arguments.end()};
    if (command == "read" || command == "write") return conversion.inputs;
    if (command == "fill") return {options.arguments[1]};
    return {};
}

// Loads the module the options name, or the default one, and initialises it once, as a host does
// after loading it. Returns -1 when it is ready, or an exit status.
int StartModule(const Options &options, Module *module) {
    std::string error;
    const bool loaded =
        options.modulePath.empty() ? LoadDefaultModule(module, &error) : LoadModule(options.modulePath, module, &error);
    if (!loaded) return ToolError(error);
    const int32_t initialised = module->libMain(0);
    if (initialised != 1) {
        std::fprintf(stderr, "giffilter: the module %s refused to start (LibMain answered %d)\n", module->path.c_str(),
                     static_cast<int>(initialised));
        UnloadModule(module);
        return EXIT_REFUSED;
    }
    return -1;
}

// The tool's version and the file of the module it loads, so that a user sees which one runs.
int PrintVersion(const Options &options) {
    std::printf("giffilter %s\n", GIFFILTER_TOOL_VERSION);
    Module module;
    const int loaded = StartModule(options, &module);
    if (loaded >= 0) return loaded;
    std::printf("module %s\n", module.path.c_str());
    UnloadModule(&module);
    return EXIT_DONE;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    const int parsed = ParseOptions(argc, argv, &options);
    if (parsed >= 0) return parsed;
    if (options.version && !options.help) return PrintVersion(options);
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
    const CommandShape *shape = FindCommand(command);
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
    const char *notTaken = OptionNotTaken(*shape, options.given);
    if (notTaken != nullptr) return UsageError(std::string(notTaken) + " does not apply to " + command);
    Conversion conversion;
    if (command == "read" || command == "write") {
        const int planned = PlanConversion(command, options, &conversion);
        if (planned >= 0) return planned;
    } else if (command == "fill") {
        const int planned = PlanFill(options);
        if (planned >= 0) return planned;
    }
    const std::vector<std::string> inputs = InputArguments(command, options, conversion);
    size_t fromStandardInput = 0;
    for (const std::string &in : inputs) fromStandardInput += IsStandardStream(in) ? 1 : 0;
    if (fromStandardInput > 1) return UsageError("- (standard input) is given more than once");
    const bool toStandardOutput = conversion.outputs.size() == 1 && IsStandardStream(conversion.outputs[0]);

    Module module;
    const int loaded = StartModule(options, &module);
    if (loaded >= 0) return loaded;
    InstallInterruptHandlers();
    // A reader that goes away is reported as a failed write, and the temporary files go with it.
    if (toStandardOutput || (command == "fill" && IsStandardStream(options.arguments[2]))) {
        ::signal(SIGPIPE, SIG_IGN);
    }
    ConfigureProgress(options.quiet, options.cancelAt);
    std::string error;
    if (fromStandardInput > 0 && !standardInput.Open("-", &error)) {
        UnloadModule(&module);
        if (!Interrupted()) return ToolError("standard input: " + error);
        (void)Cancelled("standard input", ERR_NONE);
        return 128 + InterruptSignal();
    }

    std::vector<Source> files;
    for (const std::string &in : inputs) files.push_back(SourceOf(in));
    int result = EXIT_TOOL;
    if (command == "probe") {
        result = Inspect(module, options, files, ProbeFile);
    } else if (command == "info") {
        result = Inspect(module, options, files, InfoFile);
    } else if (command == "read" || command == "write") {
        result = Convert(module, options, conversion);
    } else if (command == "fill") {
        result = Fill(module, options);
    } else {
        result = RunDemo(module, options.arguments.size() > 1 ? options.arguments[1] : ".", options.quiet);
    }
    std::fflush(stdout);
    UnloadModule(&module);
    // As a shell reports a program a signal ended: 130 after Ctrl-C, 143 after SIGTERM. What was
    // complete by then is kept.
    if (InterruptSignal() != 0) return 128 + InterruptSignal();
    return result;
}
