#pragma once

#include <sys/types.h>

#include <string>

// All of these change the sandbox only, and throw when they fail.

// Adds an account whose primary group has the same number.
void AddAccount(const std::string& name, uid_t user, const std::string& groupName);

// Does what logind does when a session of this user and class becomes the active one at the console.
void ActivateSession(uid_t user, const std::string& sessionClass = "user");
