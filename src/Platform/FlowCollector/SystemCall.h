#pragma once

#include <cerrno>
#include <system_error>

// Passes a call's result on, or throws errno if it is negative.
template <typename Result>
Result Checked(Result result, const char* action) {
    if (result < 0) {
        throw std::system_error(errno, std::generic_category(), action);
    }
    return result;
}
