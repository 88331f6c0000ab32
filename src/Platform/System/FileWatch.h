#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/System/FileIdentity.h"
#include "Platform/System/UniqueFd.h"
#include "Platform/System/Waker.h"

// Notices when the file at a path appears, is written, is replaced or goes away. It follows the name, not the file,
// and the directories on the way may come and go too. One thread.
class FileWatch {
public:
    enum class Result { Changed, Woken, Failed };

    explicit FileWatch(std::filesystem::path path);

    bool Ok() const { return static_cast<bool>(m_inotify); }

    // A file that is there at the first call counts as having appeared. Changes that follow each other closely, such
    // as the steps of one copy, are reported as one.
    Result Wait(const Waker& waker);

private:
    struct Watch {
        int id;
        std::string entry; // In a directory, the next name on the way; empty for the file itself.
    };

    Waker::Result waitForEvent(const Waker& waker);
    bool refresh();
    void renewWatches();
    bool readEvents();

    const std::filesystem::path m_path;
    const UniqueFd m_inotify;
    std::vector<Watch> m_watches;
    int m_fileWatch = -1;
    std::optional<FileIdentity> m_unwatchedFile;
    bool m_written = false;
};
