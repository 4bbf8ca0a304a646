/*
 * Builds throwaway directory trees shaped like /sys/class/drm and checks which GPU candidates the
 * scan derives from them. Most tests write card folders with add_card, run scan or scan_one over
 * the tree, and compare vendor, device, kind and memory with a table row. The missing-root and
 * error tests also go through probe_machine, with machine_with_drm linking the tree into a fake
 * machine root, to see whether a failure is absorbed or reaches the caller. Every case makes its
 * own tree unless it needs several roots side by side, so entries from one row cannot leak into
 * another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/linux/sources/drm.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"
#include "temp_tree.h"

namespace {

namespace fs = std::filesystem;

using Attributes = std::vector<std::pair<std::string, std::string>>;

// A plain card for tests where the attributes do not matter. The values end in a line feed, and
// device 0x9a49 has 0x9a in bits 8 to 15, so it is not an Arc id.
const Attributes kIntelIgpu = {{"vendor", "0x8086\n"}, {"device", "0x9a49\n"}};

// A card directory `drm/<name>` whose `device` folder holds the given attribute files.
void add_card(const TempTree& t, const std::string& name, const Attributes& attributes) {
    // Made explicitly so the device folder exists even when the attribute list is empty.
    t.dir("drm/" + name + "/device");
    for (const auto& [file, bytes] : attributes)
        t.file("drm/" + name + "/device/" + file, bytes);
}

// The temporary path behind c_str() lives until the end of the full expression, so the pointer
// stays valid for the whole scan.
std::vector<GpuCandidate> scan(const TempTree& t, const std::string& rel = "drm") {
    return scan_drm_gpus(host_root(), t.path(rel).c_str());
}

// The one candidate of a tree with a single card, or none.
std::optional<GpuCandidate> scan_one(const TempTree& t) {
    const auto found = scan(t);
    // Not fatal: a second candidate fails the test, yet the first is still returned, so the
    // caller's own checks run too. An ASSERT would not compile in a function that returns a value.
    EXPECT_LE(found.size(), 1u);
    if (found.empty()) return std::nullopt;
    return found.front();
}

// Stands in for the hardware thread query, so the probe's result does not depend on the CPU count
// of the host running the tests.
unsigned no_threads() {
    return 0;
}

// A machine in `t` whose /sys/class/drm is a link to `drm_dir`: what the probe reads, and
// what its errors name, is that link.
MachineRoot machine_with_drm(const TempTree& t, const fs::path& drm_dir) {
    // A symlink cannot be created over an existing name, and MissingRootIsNoGpus calls this four
    // times on one tree. The removal deletes the link itself, not its target, and does nothing on
    // the first call.
    fs::remove(t.path("machine/sys/class/drm"));
    t.link("machine/sys/class/drm", drm_dir.string());
    MachineRoot root = machine_at(t.path("machine").string());
    // A library path that does not exist keeps an NVIDIA driver installed on the host from adding
    // GPUs to the result.
    root.nvml.library = "/nonexistent/libnvidia-ml.so.1";
    root.hardware_threads = no_threads;
    return root;
}

// A name counts when it is "card" in lower case followed by one or more ASCII digits and nothing
// else. The digits are not limited to a 64-bit number: card18446744073709551616 is 2^64 and is
// still kept.
TEST(ScanDrm, KeepsOnlyPrimaryCardNames) {
    const struct {
        std::string name;
        bool kept;
    } cases[] = {
        {"card0", true},
        {"card1", true},
        {"card12", true},
        {"card00", true},
        {"card18446744073709551616", true},
        {"card", false},
        {"card0-DP-1", false},
        {"card1-HDMI-A-1", false},
        {"card0-eDP-1", false},
        {"renderD128", false},
        {"controlD64", false},
        {"version", false},
        {"Card0", false},
        {"CARD0", false},
        {"xcard0", false},
        {"card-1", false},
        {"card+1", false},
        {"card0a", false},
        {"card0.1", false},
        {"card0 ", false},
        {" card0", false},
        {"cardx", false},
        {"card\xd9\xa3", false},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        const TempTree t;
        add_card(t, c.name, kIntelIgpu);
        EXPECT_EQ(scan(t).size(), c.kept ? 1u : 0u) << '"' << c.name << '"';
    }
}

TEST(ScanDrm, KeepsOnlyEntriesThatAreDirectoriesAfterFollowingLinks) {
    {
        const TempTree t;
        t.file("drm/card0", "0x8086\n");
        EXPECT_TRUE(scan(t).empty()) << "plain file";
    }
    {
        const TempTree t;
        t.file("drm/target", "0x8086\n");
        t.link("drm/card0", "target");
        EXPECT_TRUE(scan(t).empty()) << "link to a file";
    }
    {
        const TempTree t;
        t.dir("drm");
        // The target resolves from inside drm/, where nothing exists, so following the link finds
        // no directory. This is skipped quietly, unlike a looping link, which throws.
        t.link("drm/card0", "../devices/gone/drm/card0");
        EXPECT_TRUE(scan(t).empty()) << "dangling link";
    }
    {
        const TempTree t;
        add_card(t, "card0", kIntelIgpu);
        t.dir("drm/card1");                      // no device folder
        t.file("drm/card2/device", "0x8086\n");  // device is a file, not a folder
        // All three entries are directories with valid names, but only card0 has a readable vendor
        // file, so one candidate remains.
        EXPECT_EQ(scan(t).size(), 1u) << "card dirs without a device folder";
    }
    {
        // The real layout: class link to the card node, device link to the PCI function.
        const TempTree t;
        t.file("devices/pci0000:00/0000:00:02.0/vendor", "0x8086\n");
        t.file("devices/pci0000:00/0000:00:02.0/device", "0x9a49\n");
        t.dir("devices/pci0000:00/0000:00:02.0/drm/card0");
        // Resolved from the card0 folder: the three steps up reach drm, then 0000:00:02.0, then
        // pci0000:00, and the last part goes back down to the PCI folder holding vendor and
        // device.
        t.link("devices/pci0000:00/0000:00:02.0/drm/card0/device", "../../../0000:00:02.0");
        t.link("drm/card0", "../devices/pci0000:00/0000:00:02.0/drm/card0");
        t.link("drm/card1", "card0");  // a link to a link to the folder
        const auto found = scan(t);
        // Both names lead to the same folder and both are reported: candidates are not merged by
        // target.
        ASSERT_EQ(found.size(), 2u) << "links to directories";
        for (const auto& c : found) {
            EXPECT_EQ(c.vendor_id, kVendorIntel);
            EXPECT_EQ(c.device_id, 0x9a49u);
        }
    }
}

// A vendor id that is missing, malformed or zero drops the card, while an unusable device id only
// becomes 0. The limit is on the value, not the digit count: 17 significant hex digits overflow 64
// bits and are rejected, but 8086 behind a long run of zeros is accepted. A leading space is
// tolerated, a vertical tab is not.
TEST(ScanDrm, NeedsAUsableVendorId) {
    const struct {
        const char* label;
        std::optional<std::string> vendor;  // none: no vendor file
        std::optional<std::string> device;
        std::optional<std::uint64_t> vendor_id;  // none: no candidate
        std::uint64_t device_id;
    } cases[] = {
        {"no vendor file", std::nullopt, "0x9a49\n", std::nullopt, 0},
        {"empty vendor", "", "0x9a49\n", std::nullopt, 0},
        {"only the prefix", "0x\n", "0x9a49\n", std::nullopt, 0},
        {"trailing word", "0x8086 intel\n", "0x9a49\n", std::nullopt, 0},
        {"17 hex digits", "0x18086000000000000\n", "0x9a49\n", std::nullopt, 0},
        {"vendor zero", "0x0000\n", "0x9a49\n", std::nullopt, 0},
        {"vendor VT", "\v0x8086\n", "0x9a49\n", std::nullopt, 0},
        {"no prefix", "8086", "9a49", kVendorIntel, 0x9a49},
        {"upper case and CR", " 0X8086\r\n", "0X9A49\r\n", kVendorIntel, 0x9a49},
        {"no device file", "0x8086\n", std::nullopt, kVendorIntel, 0},
        {"unusable device", "0x8086\n", "0x9a49 rev 1\n", kVendorIntel, 0},
        {"leading zeros", "0x00000000000000008086\n", "0x0009a49\n", kVendorIntel, 0x9a49},
    };
    for (const auto& c : cases) {
        const TempTree t;
        Attributes attributes;
        // An absent value writes no file at all, which is a different case from an empty file.
        if (c.vendor) attributes.emplace_back("vendor", *c.vendor);
        if (c.device) attributes.emplace_back("device", *c.device);
        add_card(t, "card0", attributes);
        const auto found = scan_one(t);
        ASSERT_EQ(found.has_value(), c.vendor_id.has_value()) << c.label;
        // The assertion above has already matched presence with the row, so a missing candidate
        // here is the expected outcome and there is nothing left to compare.
        if (!found) continue;
        EXPECT_EQ(found->vendor_id, *c.vendor_id) << c.label;
        EXPECT_EQ(found->device_id, c.device_id) << c.label;
    }
    {
        const TempTree t;
        t.dir("drm/card0/device/vendor");  // opens, reads nothing
        t.file("drm/card0/device/device", "0x9a49\n");
        EXPECT_TRUE(scan(t).empty()) << "vendor is a folder";
    }
}

// The total must be plain decimal digits, with blanks around them allowed. 18446744073709551615 is
// the largest 64-bit value and is kept; one more is rejected instead of wrapping to 0. Any
// rejected or zero total leaves the card listed, but as not discrete and with no memory.
TEST(ScanDrm, AmdIsDiscreteOnlyWithADecimalNonZeroMemoryTotal) {
    const struct {
        std::optional<std::string> total;  // none: no mem_info_vram_total
        bool discrete;
        std::uint64_t vram;
    } cases[] = {
        {"8589934592\n", true, 8589934592u},
        {"17163091968\n", true, 17163091968u},
        {" 8\r\n", true, 8},
        {"18446744073709551615\n", true, ~std::uint64_t{0}},
        {std::nullopt, false, 0},
        {"", false, 0},
        {"\n", false, 0},
        {"0\n", false, 0},
        {"000\n", false, 0},
        {"+8\n", false, 0},
        {"-8\n", false, 0},
        {"8 GB\n", false, 0},
        {"8589934592 bytes\n", false, 0},
        {"0x200000000\n", false, 0},
        {"18446744073709551616\n", false, 0},
    };
    for (const auto& c : cases) {
        const TempTree t;
        Attributes attributes = {{"vendor", "0x1002\n"}, {"device", "0x73bf\n"}};
        if (c.total) attributes.emplace_back("mem_info_vram_total", *c.total);
        add_card(t, "card0", attributes);
        const auto found = scan_one(t);
        const std::string label = c.total ? '"' + *c.total + '"' : "missing";
        ASSERT_TRUE(found) << label;
        EXPECT_EQ(found->vendor_id, kVendorAmd) << label;
        EXPECT_EQ(found->device_id, 0x73bfu) << label;
        EXPECT_EQ(found->is_discrete, c.discrete) << label;
        EXPECT_EQ(found->vram_bytes, c.vram) << label;
        EXPECT_FALSE(found->is_arc) << label;
    }
    {
        const TempTree t;
        add_card(t, "card0", {{"vendor", "0x1002\n"}, {"device", "0x73bf\n"}});
        // add_card has already made the device folder, so this only puts a folder where the
        // attribute file would be.
        t.dir("drm/card0/device/mem_info_vram_total");
        const auto found = scan_one(t);
        ASSERT_TRUE(found);
        EXPECT_FALSE(found->is_discrete) << "memory total is a folder";
        EXPECT_EQ(found->vram_bytes, 0u);
    }
}

TEST(ScanDrm, VendorDecidesKindAndArc) {
    // Every card here has an Arc-class device id and a memory total file.
    const struct {
        std::uint64_t vendor;
        bool discrete;
        bool arc;
    } cases[] = {
        {kVendorNvidia, true, false}, {kVendorAmd, true, false},
        {kVendorIntel, false, true},  {0x1af4, false, false},  // virtio
        {0x1234, false, false},                                // QEMU standard VGA
    };
    for (const auto& c : cases) {
        const TempTree t;
        char vendor[16];
        // The cast matches %llx, since uint64_t may be unsigned long. The padding keeps four
        // digits, so 0x1af4 becomes "0x1af4" and a line feed, well within 16 bytes.
        std::snprintf(vendor, sizeof vendor, "0x%04llx\n",
                      static_cast<unsigned long long>(c.vendor));
        add_card(t, "card0",
                 {{"vendor", vendor}, {"device", "0x56a0\n"}, {"mem_info_vram_total", "4096\n"}});
        const auto found = scan_one(t);
        ASSERT_TRUE(found) << vendor;
        EXPECT_EQ(found->vendor_id, c.vendor);
        EXPECT_EQ(found->device_id, 0x56a0u) << vendor;
        EXPECT_EQ(found->is_discrete, c.discrete) << vendor;
        EXPECT_EQ(found->is_arc, c.arc) << vendor;
        // The memory file is present for every vendor but is reported for AMD alone; the NVIDIA
        // card is discrete with 0 bytes from this scan.
        EXPECT_EQ(found->vram_bytes, c.vendor == kVendorAmd ? 4096u : 0u) << vendor;
    }
}

// Only bits 8 to 15 decide. 0x15600 shifted right by 8 is 0x156, whose low byte is 0x56, so it is
// Arc despite the higher bit; 0x0057 shifts to 0 and is not.
TEST(ScanDrm, IntelArcIsDeviceIdBits8To15Of0x56Or0x57) {
    const struct {
        std::optional<std::string> device;
        bool arc;
    } cases[] = {
        {"0x55ff\n", false},
        {"0x5600\n", true},
        {"0x5690\n", true},
        {"0x56a0\n", true},
        {"0x5700\n", true},
        {"0x57ff\n", true},
        {"0x5800\n", false},
        {"0x0\n", false},
        {std::nullopt, false},
        {"0x56\n", false},
        {"0x0057\n", false},
        {"0x15600\n", true},
        {"0xffffffffffff57ff\n", true},
        {"0x7d55\n", false},
        {"0x9a49\n", false},
        {"0x56a0 junk\n", false},  // unusable id reads as 0
    };
    for (const auto& c : cases) {
        const TempTree t;
        Attributes attributes = {{"vendor", "0x8086\n"}};
        if (c.device) attributes.emplace_back("device", *c.device);
        add_card(t, "card0", attributes);
        const auto found = scan_one(t);
        const std::string label = c.device ? *c.device : "missing";
        ASSERT_TRUE(found) << label;
        EXPECT_EQ(found->is_arc, c.arc) << label;
        EXPECT_FALSE(found->is_discrete) << label;
        EXPECT_EQ(found->vram_bytes, 0u) << label;
    }
}

// Iteration order is unspecified, so the expected list comes from walking the same directory
// rather than from sorting. Each card's device id encodes its number, so card5 carries 0x1005 and
// the order can be read back from the candidates.
TEST(ScanDrm, KeepsDirectoryIterationOrder) {
    const TempTree t;
    constexpr int kCards = 24;
    for (int i = 0; i < kCards; ++i) {
        char device[16];
        std::snprintf(device, sizeof device, "0x%04x\n", 0x1000 + i);
        add_card(t, "card" + std::to_string(i), {{"vendor", "0x8086\n"}, {"device", device}});
        // Connector and render entries carry 0x9a49, outside the cards' range of 0x1000 to 0x1017,
        // so one that slipped through would show up in the comparison.
        add_card(t, "card" + std::to_string(i) + "-DP-1", kIntelIgpu);
        add_card(t, "renderD" + std::to_string(128 + i), kIntelIgpu);
    }
    t.file("drm/version", "drm 1.1.0 20060810\n");

    std::vector<std::uint64_t> expected;
    // Walked only after every entry exists, because adding entries could change the order between
    // this walk and the scan's.
    for (const auto& entry : fs::directory_iterator(t.path("drm"))) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("card", 0) == 0 && name.find('-') == std::string::npos) {
            expected.push_back(0x1000 + std::stoull(name.substr(4)));
        }
    }
    // Makes sure the name filter above found all the cards, so that two short lists cannot agree
    // by accident.
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kCards));

    std::vector<std::uint64_t> got;
    for (const auto& c : scan(t))
        got.push_back(c.device_id);
    EXPECT_EQ(got, expected);
}

// A root that cannot be reached means no GPUs, whether a component is absent, a parent is a plain
// file or the link dangles. This differs from a root that exists but is itself a regular file,
// which throws.
TEST(ScanDrm, MissingRootIsNoGpus) {
    const TempTree t;
    t.file("plain", "x");
    t.link("dangling", "absent");
    for (const char* rel : {"absent", "absent/drm", "plain/drm", "dangling"}) {
        std::vector<GpuCandidate> found;
        EXPECT_NO_THROW(found = scan(t, rel)) << rel;
        EXPECT_TRUE(found.empty()) << rel;
        HwFacts facts;
        // The same roots seen through the machine's own link, so "absent" becomes a dangling link
        // and "dangling" a chain of two.
        EXPECT_NO_THROW(facts = probe_machine(machine_with_drm(t, t.path(rel)), {}).facts) << rel;
        EXPECT_EQ(facts.gpu_kind, GpuKind::None) << rel;
    }
}

TEST(ScanDrm, RootLinkIsFollowed) {
    const TempTree t;
    add_card(t, "card0", kIntelIgpu);
    t.link("class/drm", "../drm");
    EXPECT_EQ(scan(t, "class/drm").size(), 1u);
}

// Runs `f`, expecting a filesystem_error with `code` about `path`; returns its message.
template <typename F>
std::string expect_filesystem_error(F f, std::errc code, const fs::path& path) {
    try {
        f();
    } catch (const fs::filesystem_error& e) {
        // Two error codes are equal only if category and value both match, so the error has to
        // carry the generic category, not just the right number.
        EXPECT_EQ(e.code(), std::make_error_code(code)) << e.what();
        EXPECT_EQ(e.path1(), path) << e.what();
        return e.what();
    } catch (...) {
        ADD_FAILURE() << "some other exception";
        return {};
    }
    ADD_FAILURE() << "no exception";
    return {};
}

TEST(ScanDrm, RootThatIsARegularFileThrows) {
    const TempTree t;
    const auto root = t.file("drm", "not a folder\n");
    const std::string what =
        expect_filesystem_error([&] { scan(t); }, std::errc::not_a_directory, root);
    // Stores the message in the test report without checking its wording.
    RecordProperty("what", what);
    // Through the probe, the error names the link under the machine root and not the file it
    // points to.
    expect_filesystem_error([&] { probe_machine(machine_with_drm(t, root), {}); },
                            std::errc::not_a_directory, t.path("machine/sys/class/drm"));
}

TEST(ScanDrm, LoopingLinksThrow) {
    {
        const TempTree t;
        add_card(t, "card1", kIntelIgpu);
        // A link to itself can never be resolved. The usable card1 beside it does not save the
        // scan: the error ends it instead of skipping the entry.
        const auto loop = t.link("drm/card0", "card0");
        const std::string what = expect_filesystem_error(
            [&] { scan(t); }, std::errc::too_many_symbolic_link_levels, loop);
        RecordProperty("what", what);
        expect_filesystem_error([&] { probe_machine(machine_with_drm(t, t.path("drm")), {}); },
                                std::errc::too_many_symbolic_link_levels,
                                t.path("machine/sys/class/drm/card0"));
    }
    {
        // Two links pointing at each other, under a name the card filter would drop anyway:
        // the directory test comes first, so the error still propagates.
        const TempTree t;
        t.dir("drm");
        t.link("drm/card0-DP-1", "card0-DP-2");
        t.link("drm/card0-DP-2", "card0-DP-1");
        try {
            scan(t);
            ADD_FAILURE() << "no exception";
        } catch (const fs::filesystem_error& e) {
            // Only the code is checked, since either link may be met first and the path in the
            // error depends on that.
            EXPECT_EQ(e.code(), std::make_error_code(std::errc::too_many_symbolic_link_levels));
        }
    }
    {
        const TempTree t;
        // Here the root itself loops. Unlike a dangling root, this is reported as an error and not
        // taken as an absence of GPUs.
        const auto root = t.link("drm", "drm");
        RecordProperty("root_what",
                       expect_filesystem_error([&] { scan(t); },
                                               std::errc::too_many_symbolic_link_levels, root));
    }
}

}  // namespace
