#include "support/Log.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cctype>
#include <iostream>

#include <gtest/gtest.h>

#include "support/Files.h"
#include "support/Wait.h"

Log::Log() : m_file(memfd_create("log", MFD_CLOEXEC)) {
    fcntl(m_file.Get(), F_SETFL, O_APPEND);
}

Log::~Log() {
    if (testing::Test::HasFailure() || std::uncaught_exceptions() > 0) {
        constexpr size_t kShown = 16000;
        m_start = 0;
        const std::string text = Text();
        std::cout << text.substr(text.size() - std::min(text.size(), kShown));
    }
}

std::string Log::Text() const {
    return ReadFile("/proc/self/fd/" + std::to_string(m_file.Get())).substr(m_start);
}

size_t Log::Count(std::string_view text) const {
    const std::string all = Text();
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

uint64_t Log::Sum(std::string_view words) const {
    const std::string all = Text();
    uint64_t sum = 0;
    for (size_t at = all.find(words); at != std::string::npos; at = all.find(words, at + words.size())) {
        if (const size_t number = at + words.size(); number < all.size() && std::isdigit(all[number]) != 0) {
            sum += std::stoull(all.substr(number, 20));
        }
    }
    return sum;
}

bool Log::WaitFor(std::string_view text, size_t times) const {
    return WaitUntil([&] { return Count(text) >= times; });
}

void Log::Clear() {
    m_start += Text().size();
}

LogCapture::LogCapture() : m_standardError(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
    dup2(Descriptor(), STDERR_FILENO);
}

LogCapture::~LogCapture() {
    dup2(m_standardError.Get(), STDERR_FILENO);
}
