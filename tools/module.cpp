// Loading the module by name, as any host does, and naming its status codes.
#include "tools/module.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace {

struct StatusRow {
    int16_t value;
    const char *name;
    const char *meaning;
};

// Expanded from the module's own table, so a code added there is named here without an edit.
#define GIFFILTER_TOOL_STATUS_ROW(name, value, meaning) {value, #name, meaning},
constexpr StatusRow STATUS_ROWS[] = {GIFFILTER_STATUS_TABLE(GIFFILTER_TOOL_STATUS_ROW)};
#undef GIFFILTER_TOOL_STATUS_ROW

const StatusRow *FindStatus(int16_t status) {
    for (const StatusRow &row : STATUS_ROWS) {
        if (row.value == status) return &row;
    }
    return nullptr;
}

bool IsFile(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string ExecutableDirectory() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    const std::string exe(buffer, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : exe.substr(0, slash));
}

template <typename Function>
bool FindExport(void *handle, const char *name, Function *function, std::string *missing) {
    *function = reinterpret_cast<Function>(::dlsym(handle, name));
    if (*function == nullptr && missing->empty()) *missing = name;
    return *function != nullptr;
}

}  // namespace

std::string DefaultModulePath() {
    const std::string dir = ExecutableDirectory();
    // Where the build puts the module relative to the tool, else a copy beside the tool.
    const std::string candidates[] = {dir + "/" + GIFFILTER_TOOL_MODULE, dir + "/libgiffilter.so"};
    for (const std::string &candidate : candidates) {
        if (IsFile(candidate)) return candidate;
    }
    return candidates[0];
}

bool LoadModule(const std::string &path, Module *module, std::string *error) {
    *module = Module{};
    // A bare name would send dlopen through the library search path; the user named a file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    module->handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->handle == nullptr) {
        const char *reason = ::dlerror();
        *error = "cannot load the module " + path + ": " + (reason != nullptr ? reason : "unknown error");
        return false;
    }
    std::string missing;
    FindExport(module->handle, "LibMain", &module->libMain, &missing);
    FindExport(module->handle, "GETBITMAPVALID", &module->getBitmapValid, &missing);
    FindExport(module->handle, "GETBITMAPINFO", &module->getBitmapInfo, &missing);
    FindExport(module->handle, "READBITMAP", &module->readBitmap, &missing);
    FindExport(module->handle, "GETWRITERCAPABILITY", &module->getWriterCapability, &missing);
    FindExport(module->handle, "WRITEBITMAP", &module->writeBitmap, &missing);
    FindExport(module->handle, "zeroimage", &module->zeroImage, &missing);
    if (!missing.empty()) {
        *error = "the module " + path + " does not export " + missing;
        UnloadModule(module);
        return false;
    }
    return true;
}

void UnloadModule(Module *module) {
    if (module->handle != nullptr) ::dlclose(module->handle);
    *module = Module{};
}

std::string StatusName(int16_t status) {
    const StatusRow *row = FindStatus(status);
    const std::string name = row != nullptr ? row->name : "status";
    return name + " (" + std::to_string(status) + ")";
}

std::string DescribeStatus(int16_t status) {
    const StatusRow *row = FindStatus(status);
    return StatusName(status) + ": " + (row != nullptr ? row->meaning : "a code this tool does not know");
}
