#include "support/Files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/hex.hpp>

std::string SourcePath(std::string_view relative) {
    return std::filesystem::path(SOURCE_DIR) / relative;
}

std::string BuildPath(std::string_view relative) {
    return std::filesystem::path(BINARY_DIR) / relative;
}

std::string ScratchPath(std::string_view name) {
    const std::filesystem::path folder = "/dev/shm/scratch";
    if (std::filesystem::create_directory(folder)) {
        std::filesystem::permissions(folder, std::filesystem::perms::all);
    }
    return folder / name;
}

std::string SleepWithALongPath() {
    std::string path = ScratchPath("deep");
    for (int level = 0; level < 7; ++level) {
        path += "/" + std::string(200, 'd');
    }
    std::filesystem::create_directories(path);
    std::filesystem::copy_file("/bin/sleep", path += "/sleep");
    return path;
}

std::string ReadFile(const std::string& path) {
    const std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("Cannot read " + path);
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

void WriteFile(const std::string& path, std::string_view contents) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream file(path, std::ios::binary);
    if (!(file << contents << std::flush)) {
        throw std::runtime_error("Cannot write " + path);
    }
}

void ReplaceFile(const std::string& path, std::string_view contents) {
    WriteFile(path + ".new", contents);
    std::filesystem::rename(path + ".new", path);
}

Bytes FromHex(std::string_view digits) {
    std::string packed(digits);
    std::erase(packed, ' ');
    Bytes bytes;
    boost::algorithm::unhex(packed, std::back_inserter(bytes));
    return bytes;
}
