#pragma once

// A test machine is one folder under tests/machines: the proc/ and sys/ files it needs,
// seams.json for what is not a file, and expected.json with the answer. This header turns a
// folder into a MachineRoot, runs every probe on it and writes the answer in the expected
// file's shape; the native test and the Python test's host module both use it.
//
// seams.json: {"ram_bytes": N, "hardware_threads": N, "affinity": "0-7" | null,
//              "nvml_totals": [N, ...] | null, "fs_types": {"/sys/fs/cgroup": "cgroup2", ...}}
// nvml_totals null: no NVIDIA library; a list: the fake one, answering those totals.
// An optional "nvml_devices": {"bus_ids": [...], "names": [...], "driver": "...",
// "compute_capabilities": ["8.6", ...], "cuda_version": 12040} holds the library's answers
// that only the inventory asks.
// fs_types: what statfs reports for a machine path; any other path cannot be asked.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/classify.h"
#include "platform/linux/seam/machine_root.h"
#include "platform/linux/sources/affinity.h"
#include "platform/linux/sources/cgroup.h"
#include "platform/linux/sources/drm.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/usable.h"

namespace machine_folder {

// Just enough JSON for the seams: objects, arrays, strings without escapes, unsigned integers,
// true, false and null.
struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool flag = false;
    std::uint64_t number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    const Json* find(const std::string& key) const {
        for (const auto& [name, value] : members) {
            if (name == key) return &value;
        }
        return nullptr;
    }
};

class JsonReader {
public:
    explicit JsonReader(std::string text) : text_(std::move(text)) {}

    Json document() {
        Json value = read();
        skip_blanks();
        if (at_ < text_.size()) fail("trailing text");
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("JSON at byte " + std::to_string(at_) + ": " + what);
    }
    void skip_blanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' ||
                                      text_[at_] == '\t' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) {
        skip_blanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) fail(std::string("expected '") + c + "'");
    }
    bool word(const char* w) {
        const std::string s(w);
        if (text_.compare(at_, s.size(), s) != 0) return false;
        at_ += s.size();
        return true;
    }
    std::string string() {
        expect('"');
        const std::size_t end = text_.find('"', at_);
        if (end == std::string::npos) fail("unterminated string");
        std::string s = text_.substr(at_, end - at_);
        if (s.find('\\') != std::string::npos) fail("escapes are not supported");
        at_ = end + 1;
        return s;
    }
    Json read() {
        skip_blanks();
        if (at_ >= text_.size()) fail("unexpected end");
        Json v;
        const char c = text_[at_];
        if (c == '{') {
            ++at_;
            v.kind = Json::Kind::Object;
            if (take('}')) return v;
            do {
                std::string key = string();
                expect(':');
                v.members.emplace_back(std::move(key), read());
            } while (take(','));
            expect('}');
        } else if (c == '[') {
            ++at_;
            v.kind = Json::Kind::Array;
            if (take(']')) return v;
            do {
                v.items.push_back(read());
            } while (take(','));
            expect(']');
        } else if (c == '"') {
            v.kind = Json::Kind::String;
            v.text = string();
        } else if (c >= '0' && c <= '9') {
            v.kind = Json::Kind::Number;
            std::size_t used = 0;
            v.number = std::stoull(text_.substr(at_), &used, 10);
            at_ += used;
        } else if (word("true")) {
            v.kind = Json::Kind::Bool;
            v.flag = true;
        } else if (word("false")) {
            v.kind = Json::Kind::Bool;
        } else if (word("null")) {
            v.kind = Json::Kind::Null;
        } else {
            fail("unexpected character");
        }
        return v;
    }

    std::string text_;
    std::size_t at_ = 0;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline const Json& member(const Json& object, const char* key) {
    const Json* found = object.find(key);
    if (found == nullptr) throw std::runtime_error(std::string("seams.json: no ") + key);
    return *found;
}

inline long fs_magic(const std::string& name) {
    if (name == "cgroup") return kCgroupMagic;
    if (name == "cgroup2") return kCgroup2Magic;
    if (name == "tmpfs") return 0x01021994;
    throw std::runtime_error("seams.json: unknown file system type " + name);
}

// The machine in `folder`. `fake_nvml_dir` holds the fake NVIDIA library; its totals are
// handed to it through its environment, so a machine that uses it sets FAKE_NVML_TOTALS.
inline MachineRoot folder_root(const std::string& folder, const std::string& fake_nvml_dir) {
    const Json seams = JsonReader(read_file(folder + "/seams.json")).document();
    MachineRoot root = machine_at(folder);

    const std::uint64_t ram = member(seams, "ram_bytes").number;
    root.ram_bytes = [ram] { return ram; };
    const auto threads = static_cast<unsigned>(member(seams, "hardware_threads").number);
    root.hardware_threads = [threads] { return threads; };

    const Json& affinity = member(seams, "affinity");
    std::optional<CpuList> cpus;
    if (affinity.kind == Json::Kind::String) {
        cpus = parse_cpu_list(affinity.text);
        if (!cpus) throw std::runtime_error("seams.json: bad affinity " + affinity.text);
    }
    root.affinity = [cpus] { return cpus; };

    const Json& totals = member(seams, "nvml_totals");
    if (totals.kind == Json::Kind::Array) {
        std::string list;
        for (const Json& total : totals.items) {
            if (!list.empty()) list += ',';
            list += std::to_string(total.number);
        }
        ::setenv("FAKE_NVML_TOTALS", list.c_str(), 1);
        root.nvml_library = fake_nvml_dir + "/libnvidia-ml.so.1";
    } else {
        root.nvml_library = "/nonexistent/libnvidia-ml.so.1";
    }

    std::map<std::string, long> types;
    for (const auto& [path, type] : member(seams, "fs_types").members) {
        types[root_path(root, path)] = fs_magic(type.text);
    }
    root.fs_type = [types](const std::string& path) -> std::optional<long> {
        const auto found = types.find(path);
        if (found == types.end()) return std::nullopt;
        return found->second;
    };
    return root;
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
    Probe probe = probe_machine(root, ProbeAsk{true, false});
    a.facts = probe.facts;
    a.result = classify_dored(a.facts);
    a.usable = *probe.usable;
    a.usable_result = classify_dored(a.usable.facts);
    a.candidates = std::move(probe.gpu_candidates);
    return a;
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
        out << "{\n"
            << pad << "  \"ram_bytes\": " << f.ram_bytes << ",\n"
            << pad << "  \"physical_cores\": " << f.physical_cores << ",\n"
            << pad << "  \"logical_threads\": " << f.logical_threads << ",\n"
            << pad << "  \"gpu_kind\": " << static_cast<unsigned>(f.gpu_kind) << ",\n"
            << pad << "  \"vram_bytes\": " << f.vram_bytes << ",\n"
            << pad << "  \"has_discrete_gpu\": " << flag(f.has_discrete_gpu) << ",\n"
            << pad << "  \"is_apple_silicon\": " << flag(f.is_apple_silicon) << ",\n"
            << pad << "  \"is_intel_arc\": " << flag(f.is_intel_arc) << "\n"
            << pad << "}";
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
