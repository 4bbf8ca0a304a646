#include "platform/linux/sources/nvml.h"
#include "platform/linux/stages/gpu_select.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/linux/sources/drm.h"
#include "platform/linux/stages/available.h"
#include "platform/linux/stages/gpu_walk.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"
#include "temp_tree.h"

// The fake library (tests/fakes/fake_nvml.cpp) is loaded only by the code under test: a handle
// held here would keep it mapped and hide a missing unload.

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

enum class Library { Fake, WithoutMemoryQuery, Old, Missing };

std::string library_path(Library library) {
    switch (library) {
        case Library::Fake:
            return std::string(DORED_FAKE_NVML_DIR) + "/libnvidia-ml.so.1";
        case Library::WithoutMemoryQuery:
            return std::string(DORED_FAKE_NVML_PARTIAL_DIR) + "/libnvidia-ml.so.1";
        case Library::Old:
            return std::string(DORED_FAKE_NVML_OLD_DIR) + "/libnvidia-ml.so.1";
        case Library::Missing:
            break;
    }
    return "/nonexistent/libnvidia-ml.so.1";
}

// Totals in GiB as the fake's comma list.
std::string gib(std::initializer_list<std::uint64_t> totals) {
    std::string list;
    for (const std::uint64_t total : totals) {
        if (!list.empty()) list += ',';
        list += std::to_string(total * kGiB);
    }
    return list;
}

struct FakeConfig {
    std::string totals;
    const char* count = nullptr;  // null: the length of the list
    const char* fail = nullptr;
};

void set_or_unset(const char* name, const char* value) {
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

// One case's configuration of the fake, with a fresh folder for its log; undone at scope end.
struct FakeSession {
    fs::path dir;

    explicit FakeSession(const FakeConfig& config) {
        std::string pattern = (fs::temp_directory_path() / "dored-nvml-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        set_or_unset("FAKE_NVML_TOTALS", config.totals.c_str());
        set_or_unset("FAKE_NVML_COUNT", config.count);
        set_or_unset("FAKE_NVML_FAIL", config.fail);
        set_or_unset("FAKE_NVML_LOG", log_path().c_str());
        // What only the inventory asks, for up to three devices.
        set_or_unset("FAKE_NVML_BUS_IDS", "00000000:01:00.0,00000000:02:00.0,00000000:03:00.0");
        set_or_unset("FAKE_NVML_NAMES", "GPU0|GPU1|GPU2");
        set_or_unset("FAKE_NVML_DRIVER", "550.54.14");
        set_or_unset("FAKE_NVML_CC", "8.6,9.0,8.9");
        set_or_unset("FAKE_NVML_CUDA", "12040");
    }
    ~FakeSession() {
        for (const char* name :
             {"FAKE_NVML_TOTALS", "FAKE_NVML_COUNT", "FAKE_NVML_FAIL", "FAKE_NVML_LOG",
              "FAKE_NVML_BUS_IDS", "FAKE_NVML_NAMES", "FAKE_NVML_DRIVER", "FAKE_NVML_CC",
              "FAKE_NVML_CUDA", "FAKE_NVML_FREE", "FAKE_NVML_USED"}) {
            ::unsetenv(name);
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    FakeSession(const FakeSession&) = delete;
    FakeSession& operator=(const FakeSession&) = delete;

    fs::path log_path() const { return dir / "calls.log"; }
};

std::vector<std::string> log_lines(const FakeSession& session) {
    std::ifstream in(session.log_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The log as one line; empty when the library was never loaded.
std::string calls(const FakeSession& session) {
    std::string joined;
    for (const std::string& line : log_lines(session)) {
        if (!joined.empty()) joined += ' ';
        joined += line;
    }
    return joined;
}

// One answer of the library, as the one session sees it for each of its two asks: the
// classification's, which asks only for the largest total, and the inventory's, which also asks
// every device's bus id and name and the driver version.
struct CallCase {
    const char* name;
    Library library;
    FakeConfig fake;
    std::uint64_t max;
    const char* calls;
    const char* inventory_calls;
    // What the inventory learned: "-" without an answer, else the driver version, then per
    // device its bus, name and memory in GiB, "?" for what was not answered.
    const char* inventory;
};

const CallCase kCallCases[] = {
    {"missing_library", Library::Missing, {gib({8})}, 0, "", "", "-"},
    // The inventory needs no memory query; the classification cannot ask without it.
    {"missing_entry_point",
     Library::WithoutMemoryQuery,
     {gib({8})},
     0,
     "load unload",
     "load init driver count handle 0 pci 0 name 0 cc 0 cuda_v2 shutdown unload",
     "550.54.14; 01:00.0 GPU0 ?"},
    {"init_fails",
     Library::Fake,
     {gib({8}), nullptr, "init"},
     0,
     "load init unload",
     "load init unload",
     "-"},
    {"count_fails",
     Library::Fake,
     {gib({8, 24}), nullptr, "count"},
     0,
     "load init count shutdown unload",
     "load init driver count cuda_v2 shutdown unload",
     "550.54.14"},
    {"count_zero",
     Library::Fake,
     {gib({8}), "0"},
     0,
     "load init count shutdown unload",
     "load init driver count cuda_v2 shutdown unload",
     "550.54.14"},
    {"no_devices",
     Library::Fake,
     {""},
     0,
     "load init count shutdown unload",
     "load init driver count cuda_v2 shutdown unload",
     "550.54.14"},
    {"one_device",
     Library::Fake,
     {gib({8})},
     8 * kGiB,
     "load init count handle 0 memory 0 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 cuda_v2 shutdown unload",
     "550.54.14; 01:00.0 GPU0 8"},
    {"largest_last",
     Library::Fake,
     {gib({8, 24})},
     24 * kGiB,
     "load init count handle 0 memory 0 handle 1 memory 1 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 pci 1 name 1 memory 1 cc "
     "1 cuda_v2 shutdown unload",
     "550.54.14; 01:00.0 GPU0 8; 02:00.0 GPU1 24"},
    {"largest_first",
     Library::Fake,
     {gib({24, 8})},
     24 * kGiB,
     "load init count handle 0 memory 0 handle 1 memory 1 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 pci 1 name 1 memory 1 cc "
     "1 cuda_v2 shutdown unload",
     "550.54.14; 01:00.0 GPU0 24; 02:00.0 GPU1 8"},
    {"all_totals_zero",
     Library::Fake,
     {gib({0, 0})},
     0,
     "load init count handle 0 memory 0 handle 1 memory 1 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 pci 1 name 1 memory 1 cc "
     "1 cuda_v2 shutdown unload",
     "550.54.14; 01:00.0 GPU0 0; 02:00.0 GPU1 0"},
    {"handle_fails_at_one_index",
     Library::Fake,
     {gib({8, 24, 16}), nullptr, "handle:1"},
     16 * kGiB,
     "load init count handle 0 memory 0 handle 1 handle 2 memory 2 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 handle 2 pci 2 name 2 "
     "memory 2 cc 2 cuda_v2 shutdown unload",
     "550.54.14; 01:00.0 GPU0 8; 03:00.0 GPU2 16"},
    {"null_handle_at_one_index",
     Library::Fake,
     {gib({8, 24, 16}), nullptr, "nullhandle:1"},
     16 * kGiB,
     "load init count handle 0 memory 0 handle 1 handle 2 memory 2 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 handle 2 pci 2 name 2 "
     "memory 2 cc 2 cuda_v2 shutdown unload",
     "550.54.14; 01:00.0 GPU0 8; 03:00.0 GPU2 16"},
    {"handle_fails_at_first_index",
     Library::Fake,
     {gib({24, 8}), nullptr, "handle:0"},
     8 * kGiB,
     "load init count handle 0 handle 1 memory 1 shutdown unload",
     "load init driver count handle 0 handle 1 pci 1 name 1 memory 1 cc 1 cuda_v2 shutdown unload",
     "550.54.14; 02:00.0 GPU1 8"},
    {"memory_fails_at_one_index",
     Library::Fake,
     {gib({8, 24, 16}), nullptr, "memory:1"},
     16 * kGiB,
     "load init count handle 0 memory 0 handle 1 memory 1 handle 2 memory 2 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 pci 1 name 1 memory 1 cc "
     "1 handle 2 pci 2 name 2 memory 2 cc 2 cuda_v2 shutdown unload",
     "550.54.14; 01:00.0 GPU0 8; 02:00.0 GPU1 ?; 03:00.0 GPU2 16"},
    {"every_device_fails",
     Library::Fake,
     {gib({8, 24}), nullptr, "handle:0,memory:1"},
     0,
     "load init count handle 0 handle 1 memory 1 shutdown unload",
     "load init driver count handle 0 handle 1 pci 1 name 1 memory 1 cc 1 cuda_v2 shutdown unload",
     "550.54.14; 02:00.0 GPU1 ?"},
    {"count_beyond_list",
     Library::Fake,
     {gib({8}), "3"},
     8 * kGiB,
     "load init count handle 0 memory 0 handle 1 handle 2 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 handle 2 cuda_v2 "
     "shutdown unload",
     "550.54.14; 01:00.0 GPU0 8"},
    {"count_below_list",
     Library::Fake,
     {gib({8, 24}), "1"},
     8 * kGiB,
     "load init count handle 0 memory 0 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 cuda_v2 shutdown unload",
     "550.54.14; 01:00.0 GPU0 8"},
};

std::ostream& operator<<(std::ostream& os, const CallCase& c) {
    return os << c.name;
}

class NvmlCalls : public testing::TestWithParam<CallCase> {};

TEST_P(NvmlCalls, ReturnsTheLargestTotalAndBalancesEveryCall) {
    const CallCase& c = GetParam();
    const FakeSession session(c.fake);
    EXPECT_EQ(nvml_max_total(nvml_session(library_path(c.library).c_str(), NvmlAsk())), c.max);
    EXPECT_EQ(calls(session), c.calls);
}

std::string described(const NvmlReport& report) {
    if (!report.answered) return "-";
    const auto or_unknown = [](const std::string& text) { return text.empty() ? "?" : text; };
    std::string out = or_unknown(report.driver_version);
    for (const NvmlGpu& gpu : report.gpus) {
        // "00000000:01:00.0" as "01:00.0"
        const std::string bus = gpu.bus_id.size() == 16 ? gpu.bus_id.substr(9) : gpu.bus_id;
        out += "; " + or_unknown(bus) + " " + or_unknown(gpu.name) + " " +
               (gpu.memory_answered ? std::to_string(gpu.memory_total / kGiB) : "?");
    }
    return out;
}

// The ask of dored, --json, --prometheus and the labels: more, in the same one session, and it
// learns for the classification exactly what the classification's own ask learns.
TEST_P(NvmlCalls, TheInventorysAskAddsItsOwnAndAgreesOnTheTotal) {
    const CallCase& c = GetParam();
    const FakeSession session(c.fake);
    const NvmlReport report =
        nvml_session(library_path(c.library).c_str(), NvmlAsk(NvmlPart::Devices));
    EXPECT_EQ(described(report), c.inventory);
    EXPECT_EQ(nvml_max_total(report), c.max);
    EXPECT_EQ(calls(session), c.inventory_calls);
}

INSTANTIATE_TEST_SUITE_P(Nvml, NvmlCalls, testing::ValuesIn(kCallCases),
                         [](const auto& info) { return std::string(info.param.name); });

using CandidateFields = std::tuple<std::uint64_t, std::uint64_t, bool, bool, std::uint64_t>;

std::vector<CandidateFields> fields(const std::vector<GpuCandidate>& candidates) {
    std::vector<CandidateFields> out;
    for (const GpuCandidate& c : candidates) {
        out.emplace_back(c.vendor_id, c.device_id, c.is_discrete, c.is_arc, c.vram_bytes);
    }
    return out;
}

GpuCandidate candidate(std::uint64_t vendor, bool discrete, bool arc, std::uint64_t vram) {
    GpuCandidate c;
    c.vendor_id = vendor;
    c.device_id = 0x1000 + vram / kGiB;
    c.is_discrete = discrete;
    c.is_arc = arc;
    c.vram_bytes = vram;
    return c;
}

const GpuCandidate kNvidia = candidate(kVendorNvidia, true, false, 0);
const GpuCandidate kNvidiaNotDiscrete = candidate(kVendorNvidia, false, false, 0);
const GpuCandidate kIntelArc = candidate(kVendorIntel, false, true, 0);
const GpuCandidate kAmd = candidate(kVendorAmd, true, false, 16 * kGiB);

GpuCandidate with_memory(GpuCandidate c, std::uint64_t vram) {
    c.is_discrete = true;
    c.vram_bytes = vram;
    return c;
}

struct ApplyCase {
    const char* name;
    Library library;
    std::string totals;
    std::vector<GpuCandidate> before;
    std::vector<GpuCandidate> after;
    const char* calls;
};

// The NVIDIA rule with what the classification's ask learns; whether the library is opened at
// all is the GPU walk's choice (NvmlWalk below).
const ApplyCase kApplyCases[] = {
    {"no_nvidia_candidate",
     Library::Fake,
     gib({24}),
     {kIntelArc, kAmd},
     {kIntelArc, kAmd},
     "load init count handle 0 memory 0 shutdown unload"},
    {"every_nvidia_gets_the_max",
     Library::Fake,
     gib({8, 24}),
     {kIntelArc, kNvidiaNotDiscrete, kAmd, kNvidia},
     {kIntelArc, with_memory(kNvidiaNotDiscrete, 24 * kGiB), kAmd, with_memory(kNvidia, 24 * kGiB)},
     "load init count handle 0 memory 0 handle 1 memory 1 shutdown unload"},
    {"larger_own_memory_kept",
     Library::Fake,
     gib({8}),
     {candidate(kVendorNvidia, false, false, 12 * kGiB), kNvidia},
     {with_memory(candidate(kVendorNvidia, false, false, 12 * kGiB), 12 * kGiB),
      with_memory(kNvidia, 8 * kGiB)},
     "load init count handle 0 memory 0 shutdown unload"},
    {"max_zero_changes_nothing",
     Library::Fake,
     gib({0}),
     {kNvidiaNotDiscrete, kIntelArc},
     {kNvidiaNotDiscrete, kIntelArc},
     "load init count handle 0 memory 0 shutdown unload"},
    {"missing_library_changes_nothing",
     Library::Missing,
     gib({24}),
     {kNvidiaNotDiscrete},
     {kNvidiaNotDiscrete},
     ""},
};

std::ostream& operator<<(std::ostream& os, const ApplyCase& c) {
    return os << c.name;
}

class NvmlApply : public testing::TestWithParam<ApplyCase> {};

TEST_P(NvmlApply, UpdatesOnlyNvidiaCandidates) {
    const ApplyCase& c = GetParam();
    const FakeSession session({c.totals});
    std::vector<GpuCandidate> candidates = c.before;
    apply_nvml_total(candidates, nvml_max_total(nvml_session(library_path(c.library).c_str(), {})));
    EXPECT_EQ(fields(candidates), fields(c.after));
    EXPECT_EQ(calls(session), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Nvml, NvmlApply, testing::ValuesIn(kApplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void add_card(const fs::path& root, const char* node, const char* vendor, const char* device) {
    write_file(root / node / "device" / "vendor", std::string(vendor) + "\n");
    write_file(root / node / "device" / "device", std::string(device) + "\n");
}

unsigned four_threads() {
    return 4;
}

// The machine in `dir`, its cards under sys/class/drm.
HwFacts probe(const fs::path& dir, Library library) {
    MachineRoot root = machine_at(dir.string());
    root.nvml.library = library_path(library);
    root.hardware_threads = four_threads;
    return probe_machine(root, {}).facts;
}

TEST(Nvml, ProbeGivesTheNvidiaCardTheLargestTotal) {
    const FakeSession session({gib({8, 24})});
    const fs::path drm = session.dir / "sys/class/drm";
    add_card(drm, "card0", "0x10de", "0x2204");
    add_card(drm, "card1", "0x8086", "0x9a49");

    HwFacts f = probe(session.dir, Library::Fake);
    EXPECT_EQ(f.gpu_kind, GpuKind::Discrete);
    EXPECT_TRUE(f.has_discrete_gpu);
    EXPECT_FALSE(f.is_intel_arc);
    EXPECT_EQ(f.vram_bytes, 24 * kGiB);

    // Without the library the card is still discrete, of unknown memory.
    f = probe(session.dir, Library::Missing);
    EXPECT_EQ(f.gpu_kind, GpuKind::Discrete);
    EXPECT_TRUE(f.has_discrete_gpu);
    EXPECT_EQ(f.vram_bytes, 0u);
}

TEST(Nvml, TwoNvidiaCardsBothGetTheLargestTotal) {
    const FakeSession session({gib({8, 24})});
    const fs::path drm = session.dir / "sys/class/drm";
    add_card(drm, "card0", "0x10de", "0x2204");
    add_card(drm, "card1", "0x10de", "0x1e07");

    std::vector<GpuCandidate> candidates = scan_drm_gpus(host_root(), drm.c_str());
    ASSERT_EQ(candidates.size(), 2u);
    apply_nvml_total(candidates,
                     nvml_max_total(nvml_session(library_path(Library::Fake).c_str(), {})));
    for (const GpuCandidate& c : candidates) {
        EXPECT_TRUE(c.is_discrete);
        EXPECT_EQ(c.vram_bytes, 24 * kGiB);
    }
    // Equal cards tie, so the first node in iteration order is the one selected.
    HwFacts f{};
    select_gpu(candidates, f);
    EXPECT_EQ(f.gpu_kind, GpuKind::Discrete);
    EXPECT_EQ(f.vram_bytes, 24 * kGiB);
    EXPECT_EQ(probe(session.dir, Library::Fake).vram_bytes, 24 * kGiB);
}

// A machine in `dir` whose card nodes and PCI devices are given as (name, vendor): a card node
// "cardN" under sys/class/drm, or a PCI function "DDDD:BB:DD.F" of class 0x030200 on the bus.
void add_devices(const fs::path& dir,
                 const std::vector<std::pair<const char*, const char*>>& devices) {
    for (const auto& [name, vendor] : devices) {
        if (std::string(name).rfind("card", 0) == 0) {
            add_card(dir / "sys/class/drm", name, vendor, "0x1234");
            continue;
        }
        const fs::path function = dir / "sys/bus/pci/devices" / name;
        write_file(function / "class", "0x030200\n");
        write_file(function / "vendor", std::string(vendor) + "\n");
        write_file(function / "device", "0x20b0\n");
    }
}

// The walk opens the library only for an NVIDIA device: a card node for the classification, and
// for the inventory also one on the bus without a card node. The classification's walk reads no
// bus, so such a device alone never opens it there.
TEST(NvmlWalk, OpensTheLibraryOnlyForAnNvidiaDevice) {
    const char* classification = "load init count handle 0 memory 0 shutdown unload";
    // The inventory's compute targets come after the classification's own calls.
    const char* inventory =
        "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 cuda_v2 shutdown unload";
    const struct {
        const char* label;
        std::vector<std::pair<const char*, const char*>> devices;
        const char* calls[2];  // without devices asked, with them
    } cases[] = {
        {"nothing", {}, {"", ""}},
        {"other vendors",
         {{"card0", "0x8086"}, {"card1", "0x1002"}, {"0000:02:00.0", "0x1002"}},
         {"", ""}},
        {"an nvidia card node",
         {{"card0", "0x8086"}, {"card1", "0x10de"}},
         {classification, inventory}},
        {"an nvidia device without a card node",
         {{"card0", "0x8086"}, {"0000:01:00.0", "0x10de"}},
         {"", inventory}},
    };
    for (const auto& c : cases) {
        for (const bool devices : {false, true}) {
            const FakeSession session({gib({8})});
            add_devices(session.dir, c.devices);
            MachineRoot root = machine_at(session.dir.string());
            root.nvml.library = library_path(Library::Fake);
            const GpuWalk walk = walk_gpus(root, GpuAsk().with(GpuPart::Devices, devices));
            EXPECT_EQ(calls(session), c.calls[devices ? 1 : 0])
                << c.label << ", devices " << devices;
            EXPECT_EQ(walk.nvml.answered, *c.calls[devices ? 1 : 0] != '\0') << c.label;
        }
    }
}

bool mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(path) != std::string::npos) return true;
    }
    return false;
}

TEST(Nvml, RepeatedQueriesLeaveNothingLoaded) {
    const FakeSession session({gib({8, 24})});
    const std::string library = library_path(Library::Fake);
    int wrong = 0;
    for (int i = 0; i < 1000; ++i) {
        if (nvml_max_total(nvml_session(library.c_str(), {})) != 24 * kGiB) ++wrong;
    }
    EXPECT_EQ(wrong, 0);

    int loads = 0;
    int unloads = 0;
    for (const std::string& line : log_lines(session)) {
        loads += line == "load";
        unloads += line == "unload";
    }
    EXPECT_EQ(loads, 1000);
    EXPECT_EQ(unloads, loads);
    EXPECT_FALSE(mapped(fs::canonical(library).string()));
}

}  // namespace

namespace {

// Misbehaving libraries: each still ends in a balanced init/shutdown and an unload.
const CallCase kMisbehavingCases[] = {
    // A handle left as the caller set it must not be the previous index's handle.
    {"handle_left_unwritten",
     Library::Fake,
     {gib({24, 8}), nullptr, "keephandle:1"},
     24 * kGiB,
     "load init count handle 0 memory 0 handle 1 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 cuda_v2 shutdown unload",
     "550.54.14; 01:00.0 GPU0 24"},
    {"record_written_past_its_end",
     Library::Fake,
     {gib({8, 24}), nullptr, "widememory:0,widememory:1"},
     24 * kGiB,
     "load init count handle 0 memory 0 handle 1 memory 1 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 pci 1 name 1 memory 1 cc "
     "1 cuda_v2 shutdown unload",
     "550.54.14; 01:00.0 GPU0 8; 02:00.0 GPU1 24"},
    {"init_throws",
     Library::Fake,
     {gib({8}), nullptr, "throw:init"},
     0,
     "load init unload",
     "load init unload",
     "-"},
    {"count_throws",
     Library::Fake,
     {gib({8}), nullptr, "throw:count"},
     0,
     "load init count shutdown unload",
     "load init driver count cuda_v2 shutdown unload",
     "550.54.14"},
    {"handle_throws_at_one_index",
     Library::Fake,
     {gib({24, 8}), nullptr, "throw:handle:0"},
     8 * kGiB,
     "load init count handle 0 handle 1 memory 1 shutdown unload",
     "load init driver count handle 0 handle 1 pci 1 name 1 memory 1 cc 1 cuda_v2 shutdown unload",
     "550.54.14; 02:00.0 GPU1 8"},
    {"memory_throws_at_one_index",
     Library::Fake,
     {gib({24, 8}), nullptr, "throw:memory:0"},
     8 * kGiB,
     "load init count handle 0 memory 0 handle 1 memory 1 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 pci 1 name 1 memory 1 cc "
     "1 cuda_v2 shutdown unload",
     "550.54.14; 01:00.0 GPU0 ?; 02:00.0 GPU1 8"},
    {"shutdown_throws",
     Library::Fake,
     {gib({8}), nullptr, "throw:shutdown"},
     8 * kGiB,
     "load init count handle 0 memory 0 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 cuda_v2 shutdown unload",
     "550.54.14; 01:00.0 GPU0 8"},
    // What only the inventory asks fails: the classification's session and its answer stay.
    {"pci_fails_at_one_index",
     Library::Fake,
     {gib({8, 24}), nullptr, "pci:0"},
     24 * kGiB,
     "load init count handle 0 memory 0 handle 1 memory 1 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 pci 1 name 1 memory 1 cc "
     "1 cuda_v2 shutdown unload",
     "550.54.14; ? GPU0 8; 02:00.0 GPU1 24"},
    {"driver_fails",
     Library::Fake,
     {gib({8}), nullptr, "driver"},
     8 * kGiB,
     "load init count handle 0 memory 0 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 cuda_v2 shutdown unload",
     "?; 01:00.0 GPU0 8"},
    {"name_fails_at_one_index",
     Library::Fake,
     {gib({8, 24}), nullptr, "name:1"},
     24 * kGiB,
     "load init count handle 0 memory 0 handle 1 memory 1 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 pci 1 name 1 memory 1 cc "
     "1 cuda_v2 shutdown unload",
     "550.54.14; 01:00.0 GPU0 8; 02:00.0 ? 24"},
    {"everything_but_memory_fails",
     Library::Fake,
     {gib({8}), nullptr, "driver,pci:0,name:0"},
     8 * kGiB,
     "load init count handle 0 memory 0 shutdown unload",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 cuda_v2 shutdown unload",
     "?; ? ? 8"},
};

INSTANTIATE_TEST_SUITE_P(NvmlMisbehaving, NvmlCalls, testing::ValuesIn(kMisbehavingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Nvml, AbsurdDeviceCountIsCut) {
    for (const bool inventory : {false, true}) {
        const FakeSession session({gib({8, 24}), "4294967295"});
        const std::string library = library_path(Library::Fake);
        const NvmlReport report =
            nvml_session(library.c_str(), NvmlAsk().with(NvmlPart::Devices, inventory));
        EXPECT_EQ(report.gpus.size(), 2u);
        EXPECT_EQ(nvml_max_total(report), 24 * kGiB);
        const std::vector<std::string> lines = log_lines(session);
        ASSERT_GE(lines.size(), 5u);
        // The inventory's last call asks the CUDA version, after the devices.
        EXPECT_EQ(lines[lines.size() - (inventory ? 4 : 3)], "handle 1023") << inventory;
        EXPECT_EQ(lines[lines.size() - 2], "shutdown") << inventory;
        EXPECT_EQ(lines.back(), "unload") << inventory;
    }
}

// Loaded lazily, this library would end the process with a symbol lookup error at its first
// call; bound at load time it is refused and counts as absent.
TEST(NvmlDeathTest, LibraryWithAnUnresolvedSymbolCountsAsAbsent) {
    const std::string library = std::string(DORED_FAKE_NVML_UNRESOLVED_DIR) + "/libnvidia-ml.so.1";
    EXPECT_EXIT(
        {
            bool absent = false;
            {  // the session's folder goes before exit, which runs no destructors
                const FakeSession session({gib({8})});
                const std::uint64_t total = nvml_max_total(nvml_session(library.c_str(), {}));
                const bool answered =
                    nvml_session(library.c_str(), NvmlAsk(NvmlPart::Devices)).answered;
                absent = total == 0 && !answered && calls(session).empty();
            }
            std::exit(absent ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// The inventory's compute targets, asked in the same one session after the classification's own
// calls: each device's CUDA compute capability, then the CUDA version the driver supports. The
// classification's and the identity's asks above never make these calls, though the fake would
// answer them.
struct TargetCase {
    const char* name;
    Library library;
    FakeConfig fake;
    const char* capabilities;  // FAKE_NVML_CC; null: unset
    const char* cuda;          // FAKE_NVML_CUDA; null: unset
    const char* calls;
    // "-" without an answer, else the CUDA version, then each device's capability; "?" for
    // what is unknown.
    const char* targets;
};

const TargetCase kTargetCases[] = {
    {"two_devices",
     Library::Fake,
     {gib({8, 24})},
     "8.6,9.0",
     "12040",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 pci 1 name 1 memory 1 "
     "cc 1 cuda_v2 shutdown unload",
     "12.4; 8.6 9.0"},
    // A library from before both queries: an unknown symbol, and the unversioned CUDA query.
    {"older_library",
     Library::Old,
     {gib({8})},
     "8.6",
     "11080",
     "load init driver count handle 0 pci 0 name 0 memory 0 cuda shutdown unload",
     "11.8; ?"},
    {"without_the_memory_query",
     Library::WithoutMemoryQuery,
     {gib({8})},
     "8.9",
     "12020",
     "load init driver count handle 0 pci 0 name 0 cc 0 cuda_v2 shutdown unload",
     "12.2; 8.9"},
    {"capability_fails_at_one_index",
     Library::Fake,
     {gib({8, 24}), nullptr, "cc:1"},
     "8.6,9.0",
     "12040",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 pci 1 name 1 memory 1 "
     "cc 1 cuda_v2 shutdown unload",
     "12.4; 8.6 ?"},
    {"capability_throws_at_one_index",
     Library::Fake,
     {gib({8, 24}), nullptr, "throw:cc:0"},
     "8.6,9.0",
     "12040",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 pci 1 name 1 memory 1 "
     "cc 1 cuda_v2 shutdown unload",
     "12.4; ? 9.0"},
    {"no_capability_answered",
     Library::Fake,
     {gib({8})},
     nullptr,
     "12040",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 cuda_v2 shutdown unload",
     "12.4; ?"},
    // What no device has: the 255.255 of a library that could not tell, a zero or negative part,
    // a minor that no sm_XY target can name.
    {"nonsense_capabilities",
     Library::Fake,
     {gib({8, 8, 8})},
     "255.255,0.0,8.10",
     "12040",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 pci 1 name 1 memory 1 "
     "cc 1 handle 2 pci 2 name 2 memory 2 cc 2 cuda_v2 shutdown unload",
     "12.4; ? ? ?"},
    {"negative_capabilities",
     Library::Fake,
     {gib({8, 8})},
     "-1.5,1.-1",
     "12040",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 handle 1 pci 1 name 1 memory 1 "
     "cc 1 cuda_v2 shutdown unload",
     "12.4; ? ?"},
    {"cuda_version_fails",
     Library::Fake,
     {gib({8}), nullptr, "cuda"},
     "8.6",
     "12040",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 cuda_v2 shutdown unload",
     "?; 8.6"},
    {"cuda_version_throws",
     Library::Fake,
     {gib({8}), nullptr, "throw:cuda"},
     "8.6",
     "12040",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 cuda_v2 shutdown unload",
     "?; 8.6"},
    {"cuda_version_zero",
     Library::Fake,
     {gib({8})},
     "8.6",
     "0",
     "load init driver count handle 0 pci 0 name 0 memory 0 cc 0 cuda_v2 shutdown unload",
     "?; 8.6"},
    // The version is the driver's, asked even when the devices cannot be counted.
    {"count_fails",
     Library::Fake,
     {gib({8}), nullptr, "count"},
     "8.6",
     "12040",
     "load init driver count cuda_v2 shutdown unload",
     "12.4"},
    {"init_fails",
     Library::Fake,
     {gib({8}), nullptr, "init"},
     "8.6",
     "12040",
     "load init unload",
     "-"},
};

std::ostream& operator<<(std::ostream& os, const TargetCase& c) {
    return os << c.name;
}

std::string described_targets(const NvmlReport& report) {
    if (!report.answered) return "-";
    const auto or_unknown = [](const std::string& text) { return text.empty() ? "?" : text; };
    std::string out = or_unknown(report.cuda_driver_version);
    for (std::size_t i = 0; i < report.gpus.size(); ++i) {
        out += (i == 0 ? "; " : " ") + or_unknown(report.gpus[i].compute_capability);
    }
    return out;
}

class NvmlTargets : public testing::TestWithParam<TargetCase> {};

TEST_P(NvmlTargets, FollowTheClassificationsCallsAndLeaveItsTotalAlone) {
    const TargetCase& c = GetParam();
    const FakeSession session(c.fake);
    set_or_unset("FAKE_NVML_CC", c.capabilities);
    set_or_unset("FAKE_NVML_CUDA", c.cuda);
    const std::string library = library_path(c.library);
    const NvmlReport report = nvml_session(library.c_str(), NvmlAsk(NvmlPart::Devices));
    EXPECT_EQ(described_targets(report), c.targets);
    EXPECT_EQ(calls(session), c.calls);
    // What the classification learns is what its own ask learns, targets or not.
    EXPECT_EQ(nvml_max_total(report), nvml_max_total(nvml_session(library.c_str(), NvmlAsk())));
}

INSTANTIATE_TEST_SUITE_P(Nvml, NvmlTargets, testing::ValuesIn(kTargetCases),
                         [](const auto& info) { return std::string(info.param.name); });

// CUDA encodes its version as 1000 * major + 10 * minor; any number that encoding cannot give
// is unknown rather than shown as a version no driver has.
TEST(NvmlTargets, CudaVersionsAsTheEncodingGivesThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"12040", "12.4"}, {"11080", "11.8"}, {"13000", "13.0"},  {"12100", "12.10"},
        {"1000", "1.0"},   {"0", ""},         {"-12040", ""},     {"999", ""},
        {"12041", ""},     {"100000", ""},    {"2147483647", ""},
    };
    for (const auto& [encoded, text] : cases) {
        const FakeSession session({gib({8})});
        set_or_unset("FAKE_NVML_CUDA", encoded);
        const NvmlReport report =
            nvml_session(library_path(Library::Fake).c_str(), NvmlAsk(NvmlPart::Devices));
        EXPECT_EQ(report.cuda_driver_version, text) << encoded;
        EXPECT_EQ(report.gpus.size(), 1u);
    }
}

// The snapshot of the memory free now asks the one session for each device's bus id beside the
// memory query the classification makes anyway, keeps the free and used bytes of its answer, and
// joins them to the bus by slot. An answer that contradicts itself (more free or used than the
// total) gives unknown free and used; a failed query, nothing.
TEST(NvmlMemoryUse, FreeAndUsedBesideTheTotalBySlot) {
    using Bytes = std::optional<std::uint64_t>;
    const struct {
        const char* label;
        Library library;
        const char* fail;
        const char* free;
        const char* used;
        Bytes total, used_bytes, free_bytes;
    } cases[] = {
        {"as the library answers", Library::Fake, nullptr, nullptr, nullptr, 8 * kGiB, 2 * kGiB,
         6 * kGiB},
        {"nothing in use", Library::Fake, nullptr, "8589934592", "0", 8 * kGiB, 0, 8 * kGiB},
        {"free above the total", Library::Fake, nullptr, "8589934593", "0", 8 * kGiB, {}, {}},
        {"used above the total", Library::Fake, nullptr, "0", "9999999999", 8 * kGiB, {}, {}},
        // Each within the total, together twice it: a record that contradicts itself.
        {"free and used each the total",
         Library::Fake,
         nullptr,
         "8589934592",
         "8589934592",
         8 * kGiB,
         {},
         {}},
        // The fake writes a huge total and free beside its error status.
        {"the query fails", Library::Fake, "memory:0", nullptr, nullptr, {}, {}, {}},
        {"the query throws", Library::Fake, "throw:memory:0", nullptr, nullptr, {}, {}, {}},
        {"an older library", Library::Old, nullptr, nullptr, nullptr, 8 * kGiB, 2 * kGiB, 6 * kGiB},
        {"no library", Library::Missing, nullptr, nullptr, nullptr, {}, {}, {}},
    };
    for (const auto& c : cases) {
        const FakeSession session({gib({8}), nullptr, c.fail});
        set_or_unset("FAKE_NVML_FREE", c.free);
        set_or_unset("FAKE_NVML_USED", c.used);
        add_devices(session.dir, {{"card0", "0x8086"}, {"0000:01:00.0", "0x10de"}});
        MachineRoot root = machine_at(session.dir.string());
        root.nvml.library = library_path(c.library);
        const GpuWalk walk = walk_gpus(root, GpuAsk(GpuPart::MemoryUse));
        const AvailableMemory available = available_from({}, 0, CgroupLimits{}, walk);
        ASSERT_EQ(available.gpus.size(), 1u) << c.label;
        const GpuMemoryUse& gpu = available.gpus[0];
        EXPECT_EQ(gpu.slot, "0000:01:00.0") << c.label;
        EXPECT_EQ(gpu.total_bytes, c.total) << c.label;
        EXPECT_EQ(gpu.used_bytes, c.used_bytes) << c.label;
        EXPECT_EQ(gpu.free_bytes, c.free_bytes) << c.label;
        if (c.library == Library::Fake && c.fail == nullptr) {
            // No call of its own: the bus id and the classification's memory query.
            EXPECT_EQ(calls(session), "load init count handle 0 pci 0 memory 0 shutdown unload")
                << c.label;
        }
    }
}

// The classification's and the inventory's asks keep nothing of the answer but its total.
TEST(NvmlMemoryUse, OnlyItsAskKeepsFreeAndUsed) {
    const FakeSession session({gib({8})});
    const std::string library = library_path(Library::Fake);
    for (const NvmlAsk ask : {NvmlAsk(), NvmlAsk(NvmlPart::Devices)}) {
        const NvmlReport report = nvml_session(library.c_str(), ask);
        ASSERT_EQ(report.gpus.size(), 1u);
        EXPECT_EQ(report.gpus[0].memory_total, 8 * kGiB);
        EXPECT_EQ(report.gpus[0].memory_free + report.gpus[0].memory_used, 0u);
    }
    const NvmlReport report = nvml_session(library.c_str(), NvmlAsk(NvmlPart::MemoryUse));
    ASSERT_EQ(report.gpus.size(), 1u);
    EXPECT_EQ(report.gpus[0].memory_free, 6 * kGiB);
    EXPECT_EQ(report.gpus[0].memory_used, 2 * kGiB);
    EXPECT_EQ(report.gpus[0].bus_id, "00000000:01:00.0");
    EXPECT_EQ(report.gpus[0].name, "");  // the inventory's, not asked
}

}  // namespace
