#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/System/UniqueFd.h"

// A file in memory that collects what a process prints. Its end is shown when the test has failed.
class Log {
public:
    Log();
    ~Log();

    int Descriptor() const { return m_file.Get(); }

    std::string Text() const;
    size_t Count(std::string_view text) const;
    bool Has(std::string_view text) const { return Count(text) > 0; }
    // Of the numbers that follow `words`, where one does.
    uint64_t Sum(std::string_view words) const;
    [[nodiscard]] bool WaitFor(std::string_view text, size_t times = 1) const;

    // Forgets the lines so far.
    void Clear();

private:
    UniqueFd m_file;
    size_t m_start = 0;
};

// The log of this process, for as long as the object lives.
class LogCapture : public Log {
public:
    LogCapture();
    ~LogCapture();

private:
    UniqueFd m_standardError;
};
