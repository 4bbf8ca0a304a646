#pragma once

// A throwaway directory for tests that build small file trees; removed when it goes out of scope.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/linux/seam/machine_root.h"

class TempTree {
public:
    TempTree() {
        std::string pattern = testing::TempDir() + "dored_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        }
        root_ = pattern;
    }
    ~TempTree() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path path(const std::string& rel) const { return root_ / rel; }

    // Creates the directory and its parents; returns its path.
    std::filesystem::path dir(const std::string& rel) const {
        const auto p = path(rel);
        std::filesystem::create_directories(p);
        return p;
    }

    // Creates the file (and parents) holding exactly `bytes`; returns its path.
    std::filesystem::path file(const std::string& rel, const std::string& bytes) const {
        const auto p = path(rel);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + p.string());
        return p;
    }

    // Creates a symlink at `rel` whose stored target is `target`, verbatim.
    std::filesystem::path link(const std::string& rel, const std::string& target) const {
        const auto p = path(rel);
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_symlink(target, p);
        return p;
    }

private:
    std::filesystem::path root_;
};

// This system's "/" with no other source: a file read through it is read at its own path.
inline const MachineRoot& host_root() {
    static const MachineRoot root;
    return root;
}
