#pragma once

#include <span>
#include <string>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/Status.h"
#include "Platform/System/UniqueFd.h"

// Keeps one small value of a fixed size in a file that holds nothing else. A write replaces the file in one step and
// is on disk when it reports success. One thread at a time, and one writer for a file.
class CPersistedState {
public:
    // With `ownerOnly`, nobody else can read the file at any moment.
    CPersistedState(std::string directory, const std::string& fileName, bool ownerOnly);
    ~CPersistedState();

    // Answers from what this object last read or wrote, if anything.
    LV_STATUSCODE readData(std::span<uint8_t> data);
    LV_STATUSCODE writeData(ByteView data);

    // LV_NOT_FOUND when the file cannot be opened, LV_FAILURE when it has another size than `data`.
    LV_STATUSCODE readFromFile(std::span<uint8_t> data);
    LV_STATUSCODE writeToFile(ByteView data);

private:
    LV_STATUSCODE openFile(UniqueFd& file, bool forReading) const;
    LV_STATUSCODE readDataFromFile(const UniqueFd& file, std::span<uint8_t> data) const;
    LV_STATUSCODE writeDataToFile(const UniqueFd& file, ByteView data) const;

    const std::string m_directory;
    const std::string m_path;
    const std::string m_pendingPath;
    const bool m_ownerOnly;
    Bytes m_cached;
};
