// Every machine folder under tests/fixtures/drm is a sysfs-shaped tree plus expected.txt; one
// parameterised test scans and selects on each and compares with the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "platform/linux/gpu.h"
#include "platform/linux/probe.h"

namespace {

namespace fs = std::filesystem;

// vendor, device, is_discrete, is_arc, vram_bytes
using CandidateRow = std::tuple<std::uint64_t, std::uint64_t, bool, bool, std::uint64_t>;

// Turns recorded machines into test cases: machines() lists the folders, and the instantiation at
// the end makes one DrmMachine case from each name. A case parses its expected.txt strictly into
// this struct, then takes two routes over the same tree, the scan followed by the selection and
// the whole probe, and holds both to the same facts. Candidates are compared as sorted rows, so
// the order of discovery does not matter. A second parameterised test checks the symbolic links of
// the trees themselves.
struct Expected {
    // Holds the enum's value as a plain int. number() refuses a sign, so -1 can only mean that no
    // file has been read into the struct.
    int gpu_kind = -1;
    std::uint64_t vram_bytes = 0;
    bool has_discrete_gpu = false;
    bool is_intel_arc = false;
    std::vector<CandidateRow> candidates;  // sorted
};

fs::path drm_fixtures() {
    return fs::path(DORED_TEST_DATA) / "fixtures" / "drm";
}

std::vector<std::string> machines() {
    std::vector<std::string> names;
    // With an error code, a folder that cannot be opened gives an empty list instead of an
    // exception while the cases are still being registered.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(drm_fixtures(), ec)) {
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting keeps the order of the cases the same from run to
    // run.
    std::sort(names.begin(), names.end());
    return names;
}

// Decimal, or hex with 0x; the whole word.
std::uint64_t number(const std::string& word) {
    std::size_t used = 0;
    // Base 0 lets the prefix choose the base: "0x10de" gives 4318 and "4318" gives the same.
    const std::uint64_t value = std::stoull(word, &used, 0);
    // stoull stops quietly at the first foreign character, so "12kB" uses 2 of 4 and is refused
    // here. It also accepts a sign and wraps "-1" to the largest value, hence the check of the
    // first character.
    if (used != word.size() || word.empty() || word[0] == '-' || word[0] == '+') {
        throw std::invalid_argument("not a number: " + word);
    }
    return value;
}

bool flag(const std::string& word) {
    if (word != "0" && word != "1") throw std::invalid_argument("not 0 or 1: " + word);
    return word == "1";
}

// Throws on anything it does not understand, so a misspelt key fails the case instead of leaving a
// default to be compared.
Expected read_expected(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    Expected e;
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) throw std::invalid_argument("no '=': " + line);
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        // A candidate line may repeat, one for each GPU; the short circuit keeps that key out of
        // the set.
        if (key != "candidate" && !seen.insert(key).second) {
            throw std::invalid_argument("repeated key: " + key);
        }
        if (key == "gpu_kind") {
            e.gpu_kind = static_cast<int>(number(value));
        } else if (key == "vram_bytes") {
            e.vram_bytes = number(value);
        } else if (key == "has_discrete_gpu") {
            e.has_discrete_gpu = flag(value);
        } else if (key == "is_intel_arc") {
            e.is_intel_arc = flag(value);
        } else if (key == "candidate") {
            std::istringstream words(value);
            // Five words are wanted and the sixth slot catches a surplus: four words leave w[4]
            // empty, six fill w[5], and both are refused.
            std::string w[6];
            for (auto& word : w)
                words >> word;
            if (w[4].empty() || !w[5].empty()) throw std::invalid_argument("candidate: " + value);
            e.candidates.emplace_back(number(w[0]), number(w[1]), flag(w[2]), flag(w[3]),
                                      number(w[4]));
        } else {
            throw std::invalid_argument("unknown key: " + key);
        }
    }
    // "candidate" is not required, because a machine without GPUs has no such line.
    for (const char* key : {"gpu_kind", "vram_bytes", "has_discrete_gpu", "is_intel_arc"}) {
        if (seen.count(key) == 0) throw std::invalid_argument(std::string("missing key: ") + key);
    }
    std::sort(e.candidates.begin(), e.candidates.end());
    return e;
}

std::vector<CandidateRow> rows(const std::vector<GpuCandidate>& candidates) {
    std::vector<CandidateRow> out;
    for (const auto& c : candidates) {
        out.emplace_back(c.vendor_id, c.device_id, c.is_discrete, c.is_arc, c.vram_bytes);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void expect_gpu_facts(const HwFacts& f, const Expected& e, const char* how) {
    EXPECT_EQ(static_cast<int>(f.gpu_kind), e.gpu_kind) << how;
    EXPECT_EQ(f.vram_bytes, e.vram_bytes) << how;
    EXPECT_EQ(f.has_discrete_gpu, e.has_discrete_gpu) << how;
    EXPECT_EQ(f.is_intel_arc, e.is_intel_arc) << how;
}

unsigned one_thread() {
    return 1;
}

TEST(DrmFixtures, AllMachinesArePresent) {
    const auto found = machines();
    // A lost folder would otherwise just shrink the list of cases, and the rest would still pass.
    for (const char* name : {"amd-desktop", "arc-laptop", "intel-laptop",
                             "nvidia-intel-workstation", "server-no-drm"}) {
        EXPECT_NE(std::find(found.begin(), found.end(), name), found.end()) << name;
    }
}

class DrmMachine : public testing::TestWithParam<std::string> {
protected:
    fs::path machine() const { return drm_fixtures() / GetParam(); }
};

TEST_P(DrmMachine, ScanAndSelectGiveTheExpectedFacts) {
    const Expected e = read_expected(machine() / "expected.txt");
    const std::string root = (machine() / "sys" / "class" / "drm").string();

    const std::vector<GpuCandidate> candidates = scan_drm_gpus(root.c_str());
    EXPECT_EQ(rows(candidates), e.candidates);
    HwFacts selected{};
    select_gpu(candidates, selected);
    expect_gpu_facts(selected, e, "scan_drm_gpus + select_gpu");

    // Neither the cpuinfo nor the library path exists, which leaves the DRM tree to supply the
    // facts. The struct is given root's character pointer, so root has to outlive the probe.
    const ProbeSources sources{"/nonexistent/cpuinfo", root.c_str(),
                               "/nonexistent/libnvidia-ml.so.1", one_thread};
    expect_gpu_facts(probe_hw_facts(sources), e, "probe_hw_facts");
}

// The sys folder may be bind-mounted over /sys: every link must be relative and resolve to
// something inside it.
TEST_P(DrmMachine, LinksAreRelativeAndStayInsideSys) {
    // Canonical, because the resolved targets below are too; a link higher up in the test path
    // would otherwise make them look outside.
    const fs::path sys = fs::canonical(machine() / "sys");
    int links = 0;
    // The iterator does not descend through linked folders by default, so links that form a loop
    // cannot trap it.
    for (const auto& entry : fs::recursive_directory_iterator(sys)) {
        if (!entry.is_symlink()) continue;
        ++links;
        const fs::path target = fs::read_symlink(entry.path());
        EXPECT_TRUE(target.is_relative()) << entry.path() << " -> " << target;
        // Two readings of the target: this one cancels ".." in the text alone, the next follows
        // the links on disk. From class/drm/card0, "../../devices/x" gives devices/x under sys.
        const fs::path lexical = (entry.path().parent_path() / target).lexically_normal();
        const fs::path resolved = fs::weakly_canonical(entry.path());
        EXPECT_TRUE(fs::exists(entry.path())) << entry.path() << " -> " << target;
        for (const fs::path& p : {lexical, resolved}) {
            const auto rel = p.lexically_relative(sys);
            // The empty test comes first, since an empty path has no first element to look at.
            EXPECT_FALSE(rel.empty() || *rel.begin() == "..")
                << entry.path() << " -> " << target << " leaves sys";
        }
    }
    // Guards against a copy of the tree that lost its links, where the loop would pass with
    // nothing checked.
    if (fs::exists(sys / "class" / "drm")) {
        EXPECT_GT(links, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Drm, DrmMachine, testing::ValuesIn(machines()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 // GoogleTest takes only letters, digits and underscores here, so
                                 // "amd-desktop" becomes "amd_desktop". Names must stay unique:
                                 // two folders differing only in punctuation would clash. The cast
                                 // is needed because isalnum is undefined for negative values.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
