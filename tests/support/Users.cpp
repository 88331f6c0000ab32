/*
 * Edits the account files and writes the logind state files that say which users exist and whose
 * session is active at the console.
 */
#include "support/Users.h"

#include "support/Files.h"

void AddAccount(const std::string& name, uid_t user, const std::string& groupName) {
    const std::string id = std::to_string(user);
    // The new entry goes first, so that a lookup from the top meets it before an older one.
    WriteFile("/etc/passwd", name + ":x:" + id + ":" + id + "::/:/bin/sh\n" + ReadFile("/etc/passwd"));
    WriteFile("/etc/group", groupName + ":x:" + id + ":\n" + ReadFile("/etc/group"));
}

void ActivateSession(uid_t user, const std::string& sessionClass) {
    const std::string id = std::to_string(user);
    ReplaceFile("/run/systemd/sessions/c" + id, "UID=" + id + "\nCLASS=" + sessionClass + "\nSEAT=seat0\n");
    ReplaceFile("/run/systemd/seats/seat0", "IS_SEAT0=1\nACTIVE=c" + id + "\nACTIVE_UID=" + id + "\n");
}
