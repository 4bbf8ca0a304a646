#pragma once

// A test machine is one folder under tests/machines: the proc/ and sys/ files it needs,
// seams.json for what is not a file (seam/seams_file.h), and expected.json with the answer. This
// header runs every probe on a folder and writes the answer in the expected file's shape; the
// native tests use it.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/classify.h"
#include "core/fact_fields.h"
#include "platform/linux/seam/machine_root.h"
#include "platform/linux/seam/seams_file.h"
#include "platform/linux/sources/affinity.h"
#include "platform/linux/sources/cgroup.h"
#include "platform/linux/sources/drm.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"
#include "platform/linux/stages/usable.h"

namespace machine_folder {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The machine in `folder`, replayed as `dored --root` replays it.
inline MachineRoot folder_root(const std::string& folder) {
    return replay_root(folder);
}

// Everything the probes say about one machine.
struct Answer {
    HwFacts facts;
    DoredResult result;
    UsableFacts usable;
    DoredResult usable_result;
    std::vector<GpuCandidate> candidates;
};

// The probe the package's native detect() makes, and both classifications.
inline Answer run(const MachineRoot& root) {
    Answer a;
    Probe probe = probe_machine(root, ProbeAsk(ProbePart::Usable));
    a.facts = probe.facts;
    a.result = classify_dored(a.facts);
    a.usable = *probe.usable;
    a.usable_result = classify_dored(a.usable.facts);
    a.candidates = std::move(probe.gpu_candidates);
    return a;
}

// A float as Python's json.dumps writes it (the shortest text that reads back the same, with
// ".0" on a whole number), or null.
inline std::string json_number(const std::optional<double>& value) {
    if (!value) return "null";
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, *value).ptr;
    std::string shown(text, end);
    if (shown.find_first_of(".e") == std::string::npos) shown += ".0";
    return shown;
}

// The answer as expected.json holds it: the shape of `dored --json` (without its format key),
// then the GPU candidates. Laid out as Python's json.dumps(indent=2) lays it out.
inline std::string answer_json(const Answer& a) {
    std::ostringstream out;
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    const auto hex = [](std::uint64_t v) {
        std::ostringstream h;
        h << "\"0x" << std::hex << v << '"';
        return h.str();
    };
    const auto facts = [&](const HwFacts& f, const char* pad) {
        out << "{";
        const char* comma = "";
        for_each_fact(f, [&](const char* name, const auto& field) {
            using Field = std::decay_t<decltype(field)>;
            out << comma << "\n" << pad << "  \"" << name << "\": ";
            if constexpr (std::is_same_v<Field, bool>) {
                out << flag(field);
            } else if constexpr (std::is_same_v<Field, GpuKind>) {
                out << static_cast<unsigned>(field);
            } else {
                out << field;
            }
            comma = ",";
        });
        out << "\n" << pad << "}";
    };
    out << "{\n  \"dored\": \"" << dored_name(a.result.dored) << "\",\n  \"reason\": \""
        << a.result.reason << "\",\n  \"facts\": ";
    facts(a.facts, "  ");
    out << ",\n  \"usable\": {\n    \"dored\": \"" << dored_name(a.usable_result.dored)
        << "\",\n    \"reason\": \"" << a.usable_result.reason << "\",\n    \"facts\": ";
    facts(a.usable.facts, "    ");
    out << ",\n    \"limits\": ";
    const std::vector<std::string> limits = usable_limit_names(a.usable);
    if (limits.empty()) {
        out << "[]";
    } else {
        out << "[";
        for (std::size_t i = 0; i < limits.size(); ++i) {
            out << (i ? "," : "") << "\n      \"" << limits[i] << '"';
        }
        out << "\n    ]";
    }
    out << ",\n    \"cpu_quota\": " << json_number(a.usable.quota_cpus);
    // Sorted: the scan keeps the directory's order, which another file system may change.
    std::vector<GpuCandidate> candidates = a.candidates;
    std::sort(candidates.begin(), candidates.end(),
              [](const GpuCandidate& x, const GpuCandidate& y) {
                  return std::tie(x.vendor_id, x.device_id, x.vram_bytes) <
                         std::tie(y.vendor_id, y.device_id, y.vram_bytes);
              });
    out << "\n  },\n  \"gpu_candidates\": ";
    if (candidates.empty()) {
        out << "[]";
    } else {
        out << "[";
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const GpuCandidate& c = candidates[i];
            out << (i ? "," : "") << "\n    {\n      \"vendor_id\": " << hex(c.vendor_id)
                << ",\n      \"device_id\": " << hex(c.device_id)
                << ",\n      \"is_discrete\": " << flag(c.is_discrete)
                << ",\n      \"is_arc\": " << flag(c.is_arc)
                << ",\n      \"vram_bytes\": " << c.vram_bytes << "\n    }";
        }
        out << "\n  ]";
    }
    out << "\n}\n";
    return out.str();
}

}  // namespace machine_folder
