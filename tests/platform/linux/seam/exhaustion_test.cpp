// Resource exhaustion, files that never end or never answer, and errors that must keep the
// standard library's texts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/linux/seam/text_file.h"
#include "platform/linux/sources/cpuinfo.h"
#include "platform/linux/sources/drm.h"
#include "platform/linux/sources/pci.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"
#include "temp_tree.h"

namespace fs = std::filesystem;

namespace {

unsigned no_threads() {
    return 0;
}

// Fills the descriptor table (under a lowered soft limit) for as long as it lives.
struct FullDescriptorTable {
    rlimit saved{};
    std::vector<int> held;
    FullDescriptorTable() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = 256;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            held.push_back(fd);
        }
    }
    ~FullDescriptorTable() {
        for (const int fd : held)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    FullDescriptorTable(const FullDescriptorTable&) = delete;
    FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;
};

// Runs `call` and keeps what it throws, to be looked at once descriptors are free again (the
// sanitizers' own checks need descriptors too).
template <typename Call>
std::exception_ptr thrown_by(Call call) {
    try {
        call();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

std::string emfile_message(const std::exception_ptr& thrown) {
    try {
        if (thrown) std::rethrow_exception(thrown);
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::too_many_files_open) << e.what();
        return e.what();
    }
    ADD_FAILURE() << "no filesystem error with the descriptor table full";
    return {};
}

TEST(Exhaustion, FullDescriptorTableRaisesInsteadOfReadingAsMissing) {
    const TempTree t;
    const std::string vendor = t.file("sys/class/drm/card0/device/vendor", "0x10de\n").string();
    const std::string cpuinfo = t.file("proc/cpuinfo", "processor\t: 0\n").string();
    const std::string drm = t.path("sys/class/drm").string();
    MachineRoot machine = machine_at(t.root().string());
    machine.nvml.library = "/nonexistent/libnvidia-ml.so.1";
    machine.hardware_threads = no_threads;

    t.file("sys/bus/pci/devices/0000:00:02.0/class", "0x030000\n");
    const std::string pci = t.path("sys/bus/pci/devices").string();

    std::exception_ptr text, hex, cpu, scan, probe, bus;
    int error = 0;
    {
        const FullDescriptorTable full;
        error = errno;
        text = thrown_by([&] { read_text_file(host_root(), vendor); });
        hex = thrown_by([&] { read_sysfs_hex(host_root(), vendor); });
        cpu = thrown_by([&] { read_cpuinfo_pass(host_root(), {}, cpuinfo); });
        scan = thrown_by([&] { scan_drm_gpus(host_root(), drm.c_str()); });
        probe = thrown_by([&] { probe_machine(machine, {}); });
        bus = thrown_by([&] { read_pci_gpus(machine); });
    }
    ASSERT_EQ(error, EMFILE);
    EXPECT_EQ(emfile_message(text),
              "filesystem error: cannot open: Too many open files [" + vendor + "]");
    emfile_message(hex);
    EXPECT_EQ(emfile_message(cpu),
              "filesystem error: cannot open: Too many open files [" + cpuinfo + "]");
    EXPECT_EQ(emfile_message(scan),
              "filesystem error: directory iterator cannot open directory: Too many open "
              "files [" +
                  drm + "]");
    EXPECT_NE(emfile_message(probe).find(cpuinfo), std::string::npos);
    // The inventory's walk of the PCI bus, worded as the DRM scan's: not a bus without GPUs.
    EXPECT_EQ(emfile_message(bus),
              "filesystem error: directory iterator cannot open directory: Too many open "
              "files [" +
                  pci + "]");
}

TEST(Exhaustion, MissingAndForbiddenStillReadAsMissing) {
    const TempTree t;
    const std::string locked = t.file("locked", "0x10de\n").string();
    ::chmod(locked.c_str(), 0);
    const std::string cases[] = {t.path("absent").string(), locked + "/below", locked};
    for (const auto& path : cases) {
        if (path == locked && ::geteuid() == 0) continue;  // root reads it anyway
        EXPECT_EQ(read_text_file(host_root(), path), std::nullopt) << path;
        EXPECT_EQ(read_cpuinfo_pass(host_root(), {}, path).counts.logical_threads, 0) << path;
    }
}

TEST(EndlessFiles, FifosAndDevicesReadAsMissingWithoutBlocking) {
    const TempTree t;
    const std::string fifo = t.path("fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
        const CpuCounts counts = read_cpuinfo_pass(host_root(), {}, path).counts;
        EXPECT_EQ(counts.logical_threads, 0) << path;
        EXPECT_EQ(counts.physical_cores, 0) << path;

        // The same special file as a card's vendor: no candidate, and the scan goes on.
        const TempTree drm;
        drm.dir("drm/card0/device");
        drm.link("drm/card0/device/vendor", path);
        drm.file("drm/card1/device/vendor", "0x8086\n");
        const auto found = scan_drm_gpus(host_root(), drm.path("drm").c_str());
        ASSERT_EQ(found.size(), 1u) << path;
        EXPECT_EQ(found.front().vendor_id, 0x8086u);
    }
}

// The text of the filesystem error `call` throws: std::filesystem's own, or the scan's to hold
// against it.
template <typename Call>
std::string error_text(Call call) {
    try {
        call();
    } catch (const fs::filesystem_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(DrmScanErrors, SameTextsAsTheStandardIterator) {
    const TempTree t;
    const std::string file = t.file("plain", "x").string();
    const std::string loop = t.link("drm/card0", "card0").string();
    const std::string drm = t.path("drm").string();

    EXPECT_EQ(error_text([&] { scan_drm_gpus(host_root(), file.c_str()); }),
              error_text([&] { fs::directory_iterator it{file}; }));
    EXPECT_EQ(error_text([&] { scan_drm_gpus(host_root(), drm.c_str()); }),
              error_text([&] { (void)fs::status(loop); }));
    EXPECT_NE(error_text([&] { scan_drm_gpus(host_root(), file.c_str()); }), "(no error)");
    // Missing: no error and no candidates, from the root or beneath a plain file.
    EXPECT_TRUE(scan_drm_gpus(host_root(), t.path("absent").c_str()).empty());
    EXPECT_TRUE(scan_drm_gpus(host_root(), (file + "/drm").c_str()).empty());
}

// Permission denied needs an unprivileged user: a test runs the program again under setpriv,
// and a child test below does the work only there, on the folder its variable names.
const char* unprivileged_folder(const char* variable) {
    const char* folder = std::getenv(variable);
    if (folder != nullptr) {
        EXPECT_NE(::geteuid(), 0u);
    }
    return folder;
}

// A tree whose folder `rel` (with a card below it) is searchable but not listable by anyone but
// root, for a child started by run_unprivileged.
std::string unlistable_folder(const TempTree& t, const std::string& rel) {
    ::chmod(t.root().c_str(), 0755);
    const std::string folder = t.dir(rel).string();
    t.file(rel + "/card0/device/vendor", "0x10de\n");
    ::chmod(folder.c_str(), 0311);
    return folder;
}

// Runs the test `child` of this program as an unprivileged user with `variable` naming
// `folder`; skips where that cannot be done.
void run_unprivileged(const std::string& child, const char* variable, const std::string& folder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start setpriv";
    if (std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") != 0) {
        GTEST_SKIP() << "setpriv is missing or refused";
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command = std::string(variable) + "='" + folder +
                                "' setpriv --reuid=65534 --regid=65534 --clear-groups '" + self +
                                "' --gtest_filter=" + child + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr)
        output += line;
    const int status = ::pclose(pipe);
    if (output.find("[==========]") == std::string::npos) {
        GTEST_SKIP() << "the test program cannot run as an unprivileged user: " << output;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(DrmScanErrors, PermissionDeniedChild) {
    const char* root = unprivileged_folder("DORED_UNREADABLE_DRM");
    if (root == nullptr) GTEST_SKIP() << "runs only under setpriv, started by the test below";
    try {
        scan_drm_gpus(host_root(), root);
        FAIL() << "an unreadable DRM folder was read as empty";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::permission_denied);
        EXPECT_EQ(std::string(e.what()),
                  error_text([&] { fs::directory_iterator it{fs::path(root)}; }));
    }
}

TEST(DrmScanErrors, PermissionDeniedRaisesForAnUnprivilegedUser) {
    const TempTree t;
    run_unprivileged("DrmScanErrors.PermissionDeniedChild", "DORED_UNREADABLE_DRM",
                     unlistable_folder(t, "drm"));
}

TEST(PciBusErrors, PermissionDeniedChild) {
    const char* root = unprivileged_folder("DORED_UNREADABLE_PCI");
    if (root == nullptr) GTEST_SKIP() << "runs only under setpriv, started by the test below";
    const PciBus bus = read_pci_gpus(machine_at(root));
    EXPECT_FALSE(bus.listed);
    EXPECT_TRUE(bus.gpus.empty());
}

// Unlike the classification's DRM folder, a PCI bus that cannot be listed is no error: the
// inventory says it does not know its GPUs.
TEST(PciBusErrors, PermissionDeniedIsUnknownForAnUnprivilegedUser) {
    const TempTree t;
    unlistable_folder(t, "sys/bus/pci/devices");
    run_unprivileged("PciBusErrors.PermissionDeniedChild", "DORED_UNREADABLE_PCI",
                     t.root().string());
}

}  // namespace
