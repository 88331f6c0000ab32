#pragma once

#include <string>

// Room on the disk that the cache keeps for itself. Deleting rows takes room for SQLite's journal, so on a full disk
// the rows that have been sent would stay, and a restart would send them again; the reserve is given up to delete
// them. The store owns it. Cache engine's thread only.
class DiskReserve {
public:
    explicit DiskReserve(std::string path) : m_path(std::move(path)) {}

    // Takes the room again if it is not held and the disk has it. A file that someone else put there is left alone.
    void Keep();

    // Gives the room back to the disk; false when it was not held.
    bool Release();

private:
    const std::string m_path;
    bool m_held = false;
    bool m_refusalLogged = false;
};
