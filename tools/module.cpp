// Loading the module by name, as any host does, and naming its status codes.
#include "tools/module.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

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

// dlopen's own rules for file: a name without a slash goes through the library search path.
bool OpenModule(const std::string &file, const std::string &shown, Module *module, std::string *error) {
    *module = Module{};
    module->handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->handle == nullptr) {
        const char *reason = ::dlerror();
        *error = "cannot load the module " + shown + ": " + (reason != nullptr ? reason : "unknown error");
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
        *error = "the module " + shown + " does not export " + missing;
        UnloadModule(module);
        return false;
    }
    // The loader's record of the object an export lives in names the file it really opened, also
    // when it searched for a bare name.
    Dl_info where{};
    const bool named = ::dladdr(reinterpret_cast<void *>(module->libMain), &where) != 0 && where.dli_fname != nullptr;
    module->path = named ? where.dli_fname : file;
    char real[PATH_MAX];
    if (::realpath(module->path.c_str(), real) != nullptr) module->path = real;
    return true;
}

}  // namespace

bool LoadModule(const std::string &path, Module *module, std::string *error) {
    // The user named a file: a bare name means one in the working directory, not a search.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    return OpenModule(file, path, module, error);
}

bool LoadDefaultModule(Module *module, std::string *error) {
    const std::string dir = ExecutableDirectory();
    // Where the build puts the module relative to the tool, a copy beside the tool, and where an
    // install puts it relative to the installed tool (the same under any prefix).
    const std::string candidates[] = {dir + "/" + GIFFILTER_TOOL_MODULE, dir + "/libgiffilter.so",
                                      dir + "/" + GIFFILTER_TOOL_INSTALLED_MODULE};
    for (const std::string &candidate : candidates) {
        // A file that is there but does not load is reported, not passed over for another module.
        if (IsFile(candidate)) return OpenModule(candidate, candidate, module, error);
    }
    if (OpenModule(GIFFILTER_TOOL_SONAME, GIFFILTER_TOOL_SONAME, module, error)) return true;
    *error += " (there is none at " + candidates[0] + " beside the tool's build, nor at " + candidates[2] +
              " beside an installed tool)";
    return false;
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

std::string StatusMeaning(int16_t status) {
    const StatusRow *row = FindStatus(status);
    return row != nullptr ? row->meaning : "a code this tool does not know";
}
