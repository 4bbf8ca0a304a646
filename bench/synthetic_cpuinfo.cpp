/*
 * Builds a made-up /proc/cpuinfo text in memory, one block per logical CPU, for the parser
 * benchmarks. Package, core and APIC numbers are derived from the CPU's index, printed with the
 * short fields into a stack buffer, and followed by the long constant lists. The text depends on
 * the processor count alone, so repeated runs measure the same bytes.
 */
#include "synthetic_cpuinfo.h"

#include <algorithm>
#include <cstdio>

namespace {

// A server part's real lists: the flags line is what dominates each block's size.
constexpr const char* kFlags =
    "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush dts acpi "
    "mmx fxsr sse sse2 ss ht tm pbe syscall nx pdpe1gb rdtscp lm constant_tsc art arch_perfmon "
    "pebs bts rep_good nopl xtopology nonstop_tsc cpuid aperfmperf tsc_known_freq pni pclmulqdq "
    "dtes64 monitor ds_cpl vmx smx est tm2 ssse3 sdbg fma cx16 xtpr pdcm pcid dca sse4_1 sse4_2 "
    "x2apic movbe popcnt tsc_deadline_timer aes xsave avx f16c rdrand lahf_lm abm 3dnowprefetch "
    "cpuid_fault epb cat_l3 cat_l2 cdp_l3 intel_ppin cdp_l2 ssbd mba ibrs ibpb stibp "
    "ibrs_enhanced tpr_shadow flexpriority ept vpid ept_ad fsgsbase tsc_adjust bmi1 avx2 smep "
    "bmi2 erms invpcid cqm rdt_a avx512f avx512dq rdseed adx smap avx512ifma clflushopt clwb "
    "intel_pt avx512cd sha_ni avx512bw avx512vl xsaveopt xsavec xgetbv1 xsaves cqm_llc "
    "cqm_occup_llc cqm_mbm_total cqm_mbm_local split_lock_detect user_shstk avx_vnni avx512_bf16 "
    "wbnoinvd dtherm ida arat pln pts hwp hwp_notify hwp_act_window hwp_epp hwp_pkg_req "
    "hwp_highest_perf_change hfi vnmi avx512vbmi umip pku ospke waitpkg avx512_vbmi2 "
    "gfni vaes vpclmulqdq avx512_vnni avx512_bitalg tme avx512_vpopcntdq la57 rdpid "
    "bus_lock_detect cldemote movdiri movdir64b enqcmd fsrm md_clear serialize tsxldtrk pconfig "
    "arch_lbr ibt amx_bf16 avx512_fp16 avx512_vp2intersect amx_tile amx_int8 flush_l1d "
    "arch_capabilities "
    "intel_ppin_ext sgx_lc sgx sgx1 sgx2 avx_ifma avx_vnni_int8 avx_ne_convert prefetchiti "
    "cmpccxadd amx_fp16 amx_complex lam fred lkgs wrmsrns user_msr arch_perfmon_ext";

// Some words, such as ept, vpid and vnmi, stand in kFlags too, so a reader must tell the two lists
// apart by the line's key.
constexpr const char* kVmxFlags =
    "vnmi preemption_timer posted_intr invvpid ept_x_only ept_ad ept_1gb flexpriority apicv "
    "tsc_offset vtpr mtf vapic ept vpid unrestricted_guest vapic_reg vid ple shadow_vmcs pml "
    "ept_mode_based_exec tsc_scaling usr_wait_pause notify_vm_exiting ipi_virt";

constexpr const char* kBugs = "spectre_v1 spectre_v2 spec_store_bypass swapgs eibrs_pbrsb bhi";

}  // namespace

// A count of zero or less skips the loop and gives an empty text.
std::string synthetic_x86_cpuinfo(int processors) {
    // The floor of 1 keeps a single processor from causing a division by zero in the modulo below.
    const int cores_total = std::max(1, processors / 2);
    // write_synthetic_topology uses the same steps (64 CPUs: 1 package, 256: 2, 1024: 8); change
    // both together or the two layouts part.
    const int packages = processors <= 64 ? 1 : (processors <= 256 ? 2 : 8);
    const int cores_per_package = std::max(1, cores_total / packages);

    std::string text;
    char head[1024];
    for (int cpu = 0; cpu < processors; ++cpu) {
        // The second half of the CPUs wraps round to the same cores: with 8 processors there are 4
        // cores, and CPUs 1 and 5 share core 1.
        const int core_index = cpu % cores_total;
        const int package = core_index / cores_per_package;
        const int core = core_index % cores_per_package;
        // Each package has its own range of 256, and the lowest bit tells the two threads of a
        // core apart. With 256 processors, CPU 200 has core_index 72, so package 1, core 8, second
        // thread: 256 + 16 + 1 = 273.
        const int apicid = package * 256 + core * 2 + cpu / cores_total;
        std::snprintf(head, sizeof head,
                      "processor\t: %d\n"
                      "vendor_id\t: GenuineIntel\n"
                      "cpu family\t: 6\n"
                      "model\t\t: 143\n"
                      "model name\t: Intel(R) Xeon(R) Platinum 8480+\n"
                      "stepping\t: 8\n"
                      "microcode\t: 0x2b000590\n"
                      "cpu MHz\t\t: 2000.000\n"
                      "cache size\t: 107520 KB\n"
                      "physical id\t: %d\n"
                      "siblings\t: %d\n"
                      "core id\t\t: %d\n"
                      "cpu cores\t: %d\n"
                      "apicid\t\t: %d\n"
                      "initial apicid\t: %d\n"
                      "fpu\t\t: yes\n"
                      "fpu_exception\t: yes\n"
                      "cpuid level\t: 32\n"
                      "wp\t\t: yes\n",
                      cpu, package, cores_per_package * 2, core, cores_per_package, apicid, apicid);
        // Only the short fields pass through the fixed buffer; the long lists are appended
        // straight to the string, so they may grow without regard to its size.
        text += head;
        // BM_CpuFlagScan searches for this exact key, two tabs included, and skips its 9
        // characters to insert a word. The vmx line has one tab, so it does not match.
        text += "flags\t\t: ";
        text += kFlags;
        text += "\nvmx flags\t: ";
        text += kVmxFlags;
        text += "\nbugs\t\t: ";
        text += kBugs;
        text +=
            "\nbogomips\t: 4000.00\n"
            "clflush size\t: 64\n"
            "cache_alignment\t: 64\n"
            "address sizes\t: 46 bits physical, 57 bits virtual\n"
            "power management:\n\n";
    }
    return text;
}
