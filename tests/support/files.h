// Temporary directories, files and channels for tests that go through the real platform layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "giffilter/exports.h"

// A fresh directory under the system's temporary folder, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &Path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> ReadFileBytes(const std::string &path);
bool FileExists(const std::string &path);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> DirectoryEntries(const std::string &path);

// A host's channel block for path, closed, freed at the end.
class Channel {
public:
    explicit Channel(const std::string &path);
    ~Channel();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    BlockHandle Handle() const { return block_; }
    FileChannelBody *Body() const { return FileChannelBodyOf(block_); }
    int32_t FileHandle() const { return Body()->handle; }
    int16_t LastError() const { return Body()->lastError; }

private:
    BlockHandle block_;
};

std::vector<uint8_t> Prefix(const std::vector<uint8_t> &bytes, size_t length);
