#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Platform/System/FileIdentity.h"
#include "Platform/System/KernelFiles.h"

// The paths and hashes that lookups have found, by the device and inode of the program's file. A process that ended
// before it could be looked up is then still described by the program that the kernel saw it run, as long as the file
// at that path is the one that was hashed, as far as the kernel knows without asking its file system. At most
// kCapacity programs; when full, all are forgotten. Listener thread only.
class KnownPrograms {
public:
    using Program = KernelFiles::Identity;

    static constexpr size_t kCapacity = 512;

    struct Facts {
        std::string path;
        std::string hash;
    };

    // From a lookup of a process that ran `program` from `path`, with that file's `hash`.
    void Learn(const Program& program, const std::string& path, const std::string& hash) {
        const std::optional<KernelFiles::Found> found = KernelFiles::Look(path.c_str());
        if (!found || !found->file || found->kernel != program) {
            return;
        }
        if (m_programs.size() >= kCapacity && !m_programs.contains(program)) {
            m_programs.clear();
        }
        m_programs.insert_or_assign(program, Known{{path, hash}, *found->file});
    }

    // Nothing once the file at the path has changed or is another one.
    std::optional<Facts> Find(const Program& program) const {
        const auto known = m_programs.find(program);
        if (known == m_programs.end()) {
            return std::nullopt;
        }
        const std::optional<KernelFiles::Found> found = KernelFiles::Look(known->second.facts.path.c_str());
        if (!found || found->file != known->second.file) {
            return std::nullopt;
        }
        return known->second.facts;
    }

private:
    struct Known {
        Facts facts;
        FileIdentity file;
    };

    std::map<Program, Known> m_programs;
};
