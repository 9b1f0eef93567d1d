// Where the tool's files go and come from. An output is made under a new temporary name and takes
// its own name only once it is complete, so a failure or Ctrl-C leaves what was there; "-" is
// standard output as an output and standard input as an input, through a temporary file, since
// the module reads and writes files by name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

bool IsStandardStream(const std::string &path);

// The name messages give the file: "standard input" or "standard output" for "-".
std::string InputName(const std::string &path);
std::string OutputName(const std::string &path);

// A file as the system knows it, to tell two names of one file apart from two files.
struct FileIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;

    bool Same(const FileIdentity &other) const {
        return known && other.known && device == other.device && inode == other.inode;
    }
};
// The file a path names (its target, for a symbolic link), or that "-" stands for when the stream
// is a regular file; unknown when there is none.
FileIdentity InputIdentity(const std::string &path);
FileIdentity OutputIdentity(const std::string &path);

// What a new output needs before anything is written: for a file, a folder that exists and lets
// the user create files, and no directory or file the user may not write at its name; for "-", a
// standard output that is no terminal. False with the reason, in the system's words where the
// system gave one; the caller names the file.
bool CheckOutput(const std::string &path, std::string *error);

// Makes the folder and any of its parents that are missing, as mkdir -p does; false with the
// folder that could not be made and the system's words.
bool MakeFolders(const std::string &path, std::string *error);

// An input: a file by its path, or standard input copied into a temporary file that goes with the
// object.
class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // False with the reason when standard input is a terminal or cannot be copied; a path is
    // taken as it is (its readers check it).
    bool Open(const std::string &given, std::string *error);
    const std::string &Path() const { return path_; }  // the file to read
    const std::string &Name() const { return name_; }  // the file in messages

private:
    std::string path_;
    std::string name_;
    bool copied_ = false;
};

// An output being made. Either the tool writes its bytes into Stream() (PNG, BMP), into a new file
// created exclusively beside the output; or the module writes the file at WritePath() (GIF): the
// output itself, which the module replaces only with a whole file, or for standard output a file
// in a private temporary folder. Commit gives the complete file its name, or copies it to
// standard output; anything not committed is removed, and an existing output keeps its bytes.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { Discard(); }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    bool Create(const std::string &given, std::string *error);
    bool PrepareForModule(const std::string &given, std::string *error);

    FILE *Stream() const { return stream_; }
    const std::string &WritePath() const { return writePath_; }
    const std::string &Name() const { return name_; }
    // The system's words when closing, renaming or copying fails; the temporary file is gone then.
    bool Commit(std::string *error);
    void Discard();
    // The bytes of the committed file.
    uint64_t Bytes() const { return bytes_; }

private:
    bool CopyToStandardOutput(std::string *error);

    std::string given_;
    std::string name_;
    std::string writePath_;
    std::string folder_;  // the private folder of a module's file for standard output
    FILE *stream_ = nullptr;
    bool pending_ = false;  // a file of ours at writePath_ that is not committed
    uint64_t bytes_ = 0;
};
