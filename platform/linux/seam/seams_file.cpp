/*
 * Converts between the text of a machine folder's seams.json and the answers it holds, in both
 * directions. Reading runs from replay_root, which loads the file under a size limit, through
 * parse_seams to nvml_of, and the answers then become callbacks and shared data on a MachineRoot.
 * Writing runs from recorded_seams, which reduces a recording to its answers, to seams_json, which
 * lays the text out by hand. The two directions share the failure tokens, such as "memory:0", and
 * the kFsTypeNames table, so a new spelling on one side needs the same change on the other.
 */
#include "platform/linux/seam/seams_file.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/linux/seam/file_read.h"
#include "platform/linux/seam/fs_types.h"
#include "platform/linux/seam/json.h"
#include "platform/linux/seam/text.h"

namespace {

using Kind = JsonValue::Kind;

// A seams.json larger than this is no machine's.
constexpr std::size_t kMaxSeamsBytes = std::size_t{1} << 20;
// The longest text an answer keeps. A live answer was cut at kMaxNameBytes before it was
// cleaned, which may make each byte a three-byte U+FFFD: room for that, so that a capture
// replays its names as they were.
constexpr std::size_t kMaxAnswerBytes = 3 * kMaxNameBytes;

// Does not return, so callers may use a value directly after the check that would have refused it.
[[noreturn]] void bad(const std::string& what) {
    throw std::invalid_argument("seams.json: " + what);
}

std::uint64_t unsigned_of(const JsonValue& value, const std::string& what) {
    const auto number = value.unsigned_number();
    if (!number) bad(what + " is not a whole number of 0 or more");
    return *number;
}

// An absent key and an explicit null both give a null pointer, meaning the source did not tell. A
// value of another kind throws, so a mistyped key is not mistaken for a missing one.
const JsonValue* member_of(const JsonValue& object, const char* key, Kind kind) {
    const JsonValue* found = object.find(key);
    if (found == nullptr || found->kind == Kind::Null) return nullptr;
    if (found->kind != kind) bad(std::string(key) + " has the wrong type");
    return found;
}

// Entry `index` of the list `key` in `object`; null where there is none.
const JsonValue* entry(const JsonValue* object, const char* key, unsigned index) {
    // A null object is accepted so that nvml_of can ask for device answers without first checking
    // that nvml_devices was given.
    if (object == nullptr) return nullptr;
    const JsonValue* list = member_of(*object, key, Kind::Array);
    // A list may be shorter than nvml_totals: with two totals and one name, index 1 ends here and
    // that device's name stays unset.
    if (list == nullptr || index >= list->items.size()) return nullptr;
    const JsonValue& item = list->items[index];
    return item.kind == Kind::Null ? nullptr : &item;
}

std::string text_of(const JsonValue& value, const std::string& what) {
    if (value.kind != Kind::String) bad(what + " is not a string");
    // Cut after cleaning, at the start of a character: what is cut before cleaning can grow
    // past the cut, and then reads back shorter than it was written.
    std::string text = clean_text(value.text, value.text.size());
    // Here text is longer than the limit, so text[cut] below is a valid index: it is the first
    // byte that would be dropped.
    if (text.size() > kMaxAnswerBytes) {
        std::size_t cut = kMaxAnswerBytes;
        // Bytes of the form 10xxxxxx continue a character, so the cut walks back to a lead byte.
        // If the limit falls on the third byte of a three-byte character, the cut moves back two
        // and the character is dropped whole.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U)
            --cut;
        text.resize(cut);
    }
    return text;
}

// "8.6", or any two integers a library could answer ("255.255", "-1.0").
std::pair<int, int> capability_of(const JsonValue& value) {
    // The split is at the first dot: "8.6" gives 8 and 6. "8" has no dot and so no minor number,
    // and "8.6.1" leaves "6.1" for the minor number, which parse_int refuses.
    const std::string text = text_of(value, "a compute capability");
    const std::size_t dot = text.find('.');
    const auto major = parse_int(std::string_view(text).substr(0, dot));
    const auto minor =
        dot == std::string::npos ? std::nullopt : parse_int(std::string_view(text).substr(dot + 1));
    if (!major || !minor) bad("compute capability " + text + " is not MAJOR.MINOR");
    return {*major, *minor};
}

NvmlCalls nvml_of(const JsonValue& seams) {
    NvmlCalls calls;
    const JsonValue* totals = member_of(seams, "nvml_totals", Kind::Array);
    // nvml_totals alone decides whether there is a library. Without it the other nvml keys are not
    // looked at and the result stays as it was made, not loaded.
    if (totals == nullptr) return calls;
    calls.loaded = true;
    const JsonValue* devices = member_of(seams, "nvml_devices", Kind::Object);
    std::vector<std::string> failed;
    if (const JsonValue* list = member_of(seams, "nvml_failed", Kind::Array)) {
        for (const JsonValue& item : list->items)
            failed.push_back(text_of(item, "an nvml_failed entry"));
    }
    // Tokens are compared whole, so "memory:1" does not also fail device 10. A token that no call
    // asks about has no effect.
    const auto fails = [&](const std::string& token) {
        for (const std::string& f : failed) {
            if (f == token) return true;
        }
        return false;
    };
    if (const JsonValue* list = member_of(seams, "nvml_missing", Kind::Array)) {
        for (const JsonValue& item : list->items)
            calls.missing.push_back(text_of(item, "an nvml_missing entry"));
    }
    // A call succeeds unless its token is listed, so a file names only the failures.
    const auto status = [&](const std::string& token) {
        return fails(token) ? kNvmlFailed : kNvmlSuccess;
    };

    calls.init = status("init");
    std::uint64_t count = totals->items.size();
    // The count may differ from the totals' length in either direction. One total with a count of
    // 3 makes devices 1 and 2 without handles; two totals with a count of 1 leave the second total
    // unread.
    if (const JsonValue* forced = seams.find("nvml_count"))
        count = unsigned_of(*forced, "nvml_count");
    // Checked before the narrowing to unsigned and before the loop, which makes one device entry
    // per count.
    if (count > 1024) bad("nvml_count is more than any library reports");
    calls.count = NvmlAnswer<unsigned>{status("count"), static_cast<unsigned>(count)};
    for (unsigned i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        // Makes the entry even for an index past the totals, where it keeps its default answers.
        NvmlDeviceAnswers& device = calls.devices[i];
        if (i >= totals->items.size()) continue;  // no handle: the library listed none here
        device.handle = status("handle:" + n);
        device.null_handle = fails("nullhandle:" + n);
        NvmlMemoryInfo memory;
        // A total is read as a number even when the device's memory call is listed as failed;
        // seams_json writes 0 in that place.
        memory.total = unsigned_of(totals->items[i], "an nvml_totals entry");
        if (const JsonValue* free = entry(devices, "free", i))
            memory.free = unsigned_of(*free, "a free entry");
        if (const JsonValue* used = entry(devices, "used", i))
            memory.used = unsigned_of(*used, "a used entry");
        device.memory = NvmlAnswer<NvmlMemoryInfo>{status("memory:" + n), memory};
        // Unlike memory, this answer and the next two are set only when their list has an entry
        // for the device. Without one the answer stays unset, which counts as a failed call, and
        // the token is not consulted.
        if (const JsonValue* bus_id = entry(devices, "bus_ids", i)) {
            device.bus_id =
                NvmlAnswer<std::string>{status("pci:" + n), text_of(*bus_id, "a bus id")};
        }
        if (const JsonValue* name = entry(devices, "names", i)) {
            device.name = NvmlAnswer<std::string>{status("name:" + n), text_of(*name, "a name")};
        }
        if (const JsonValue* capability = entry(devices, "compute_capabilities", i)) {
            device.compute_capability =
                NvmlAnswer<std::pair<int, int>>{status("cc:" + n), capability_of(*capability)};
        }
    }
    if (devices != nullptr) {
        if (const JsonValue* driver = member_of(*devices, "driver", Kind::String)) {
            calls.driver_version =
                NvmlAnswer<std::string>{status("driver"), text_of(*driver, "driver")};
        }
        if (const JsonValue* cuda = devices->find("cuda_version");
            cuda != nullptr && cuda->kind != Kind::Null) {
            // The version is held as an int, so the value is read as a signed 32-bit integer and
            // not through unsigned_of.
            const auto version = cuda->int_number();
            if (!version) bad("cuda_version is not a 32-bit integer");
            calls.cuda_version = NvmlAnswer<int>{status("cuda"), *version};
        }
    }
    return calls;
}

// Items are copied as they are, so callers pass finished JSON text: numbers, null, or strings
// already in quotes. `pad` is the indent of the closing bracket, and the items stand two spaces
// deeper.
std::string quoted_list(const std::vector<std::string>& items, const std::string& pad) {
    if (items.empty()) return "[]";
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "\n" : ",\n") + pad + "  " + items[i];
    }
    return out + "\n" + pad + "]";
}

}  // namespace

Seams parse_seams(std::string_view text) {
    JsonValue seams;
    try {
        seams = parse_json(text);
    } catch (const std::invalid_argument& e) {
        // Thrown again through bad so that a syntax error carries the same seams.json prefix as a
        // wrong value.
        bad(e.what());
    }
    if (seams.kind != Kind::Object) bad("not an object");
    Seams out;
    // Uses find and a null check of its own because unsigned_of does the type check; null still
    // means not told.
    if (const JsonValue* ram = seams.find("ram_bytes"); ram != nullptr && ram->kind != Kind::Null) {
        out.ram_bytes = unsigned_of(*ram, "ram_bytes");
    }
    if (const JsonValue* threads = seams.find("hardware_threads");
        threads != nullptr && threads->kind != Kind::Null) {
        const std::uint64_t n = unsigned_of(*threads, "hardware_threads");
        // Checked before the cast, which would wrap: 4294967297 would become 1.
        if (n > UINT32_MAX) bad("hardware_threads is past 32 bits");
        out.hardware_threads = static_cast<unsigned>(n);
    }
    if (const JsonValue* affinity = member_of(seams, "affinity", Kind::String)) {
        // An empty string is a known, empty set of CPUs and sets the answer, while null leaves
        // affinity unset.
        out.affinity = parse_cpu_list(affinity->text);
        if (!out.affinity) bad("affinity " + json_string(affinity->text) + " is not a CPU list");
    }
    if (const JsonValue* types = member_of(seams, "fs_types", Kind::Object)) {
        for (const auto& [path, type] : types->members) {
            if (path.empty() || path.front() != '/')
                bad("fs_types path " + json_string(path) + " is not absolute");
            long magic = 0;
            if (type.kind == Kind::String) {
                bool known = false;
                // This is the table seams_json writes names from, so a name it wrote is found here
                // again. A type the table lacks is written as its number and read by the other
                // branch.
                for (const FsTypeName& name : kFsTypeNames) {
                    if (type.text == name.name) {
                        magic = name.magic;
                        known = true;
                    }
                }
                if (!known) bad("unknown file system type " + json_string(type.text));
            } else {
                const std::uint64_t number = unsigned_of(type, "a file system type");
                if (number > UINT32_MAX) bad("a file system type is past 32 bits");
                magic = static_cast<long>(number);
            }
            // The path is kept as written. The lookup in replay_root compares exact text, so a
            // trailing slash makes a different key.
            out.fs_types[path] = magic;
        }
    }
    out.nvml = nvml_of(seams);
    return out;
}

// Collects finished key and value texts first and joins them at the end, so a key can be left out
// without a stray comma. Unknown RAM and thread counts are left out, while an unknown affinity and
// an absent library are written as null.
std::string seams_json(const Seams& seams) {
    std::vector<std::pair<std::string, std::string>> members;
    if (seams.ram_bytes) members.emplace_back("ram_bytes", std::to_string(*seams.ram_bytes));
    if (seams.hardware_threads) {
        members.emplace_back("hardware_threads", std::to_string(*seams.hardware_threads));
    }
    members.emplace_back("affinity",
                         seams.affinity ? json_string(cpu_list_text(*seams.affinity)) : "null");
    {
        std::string types = "{";
        bool first = true;
        for (const auto& [path, magic] : seams.fs_types) {
            // Starts as the plain number and gives way to a name where the table has one.
            std::string value = std::to_string(magic);
            for (const FsTypeName& name : kFsTypeNames) {
                if (name.magic == magic) value = json_string(name.name);
            }
            types += (first ? "\n    " : ",\n    ") + json_string(path) + ": " + value;
            first = false;
        }
        members.emplace_back("fs_types", first ? "{}" : types + "\n  }");
    }
    const NvmlCalls& nvml = seams.nvml;
    if (!nvml.loaded) {
        members.emplace_back("nvml_totals", "null");
    } else {
        unsigned count = nvml.count ? nvml.count->value : 0;
        // The devices the library gave handles for end the totals' list.
        unsigned listed = 0;
        // Takes the highest index with an answer, plus one, so that list positions keep matching
        // device indexes. With handles for devices 0 and 2 and a failed one for device 1, listed
        // is 3 and device 1 gets a total of 0 and nulls.
        for (const auto& [index, device] : nvml.devices) {
            if (device.handle == kNvmlSuccess || device.memory)
                listed = std::max(listed, index + 1);
        }
        // The value of a failed count call is not used. Falling back to listed also means that no
        // nvml_count is written for it.
        if (!nvml.count || nvml.count->status != kNvmlSuccess) count = listed;
        std::vector<std::string> failed, totals, bus_ids, names, capabilities, free, used;
        // The entries of `failed` carry their own quotes, because quoted_list adds none.
        if (nvml.init && *nvml.init != kNvmlSuccess) failed.emplace_back("\"init\"");
        if (nvml.count && nvml.count->status != kNvmlSuccess) failed.emplace_back("\"count\"");
        bool any_bus = false, any_name = false, any_capability = false;
        for (unsigned i = 0; i < listed; ++i) {
            const auto found = nvml.devices.find(i);
            const NvmlDeviceAnswers none;
            // Refers to the map's entry without copying it, or to the empty answers in `none`,
            // which live until the end of this pass.
            const NvmlDeviceAnswers& d = found == nvml.devices.end() ? none : found->second;
            const std::string n = std::to_string(i);
            // Builds tokens as "call:index". They must match, letter for letter, the ones nvml_of
            // passes to status and fails.
            const auto note = [&](const char* call, NvmlStatus status) {
                if (status != kNvmlSuccess)
                    failed.push_back("\"" + std::string(call) + ":" + n + "\"");
            };
            if (found != nvml.devices.end()) note("handle", d.handle);
            if (d.null_handle) failed.push_back("\"nullhandle:" + n + "\"");
            const bool memory = d.memory && d.memory->status == kNvmlSuccess;
            if (d.memory) note("memory", d.memory->status);
            // A failed memory call puts 0 in the three lists to hold the device's place; its token
            // in nvml_failed is what makes the call fail when read back.
            totals.push_back(std::to_string(memory ? d.memory->value.total : 0));
            free.push_back(std::to_string(memory ? d.memory->value.free : 0));
            used.push_back(std::to_string(memory ? d.memory->value.used : 0));
            if (d.bus_id) note("pci", d.bus_id->status);
            if (d.name) note("name", d.name->status);
            if (d.compute_capability) note("cc", d.compute_capability->status);
            const bool bus = d.bus_id && d.bus_id->status == kNvmlSuccess;
            const bool name = d.name && d.name->status == kNvmlSuccess;
            const bool capability =
                d.compute_capability && d.compute_capability->status == kNvmlSuccess;
            any_bus = any_bus || bus;
            any_name = any_name || name;
            any_capability = any_capability || capability;
            // Only a successful answer is written. Null holds the place of the others, and nvml_of
            // reads it as no answer.
            bus_ids.push_back(bus ? json_string(d.bus_id->value) : "null");
            names.push_back(name ? json_string(d.name->value) : "null");
            capabilities.push_back(
                capability ? json_string(std::to_string(d.compute_capability->value.first) + "." +
                                         std::to_string(d.compute_capability->value.second))
                           : "null");
        }
        if (nvml.driver_version && nvml.driver_version->status != kNvmlSuccess)
            failed.emplace_back("\"driver\"");
        if (nvml.cuda_version && nvml.cuda_version->status != kNvmlSuccess)
            failed.emplace_back("\"cuda\"");
        members.emplace_back("nvml_totals", quoted_list(totals, "  "));
        std::vector<std::pair<std::string, std::string>> device;
        // A list of nothing but nulls tells a reader no more than a missing list does, so it is
        // left out.
        if (any_bus) device.emplace_back("bus_ids", quoted_list(bus_ids, "    "));
        if (any_name) device.emplace_back("names", quoted_list(names, "    "));
        if (any_capability)
            device.emplace_back("compute_capabilities", quoted_list(capabilities, "    "));
        if (!totals.empty()) {
            device.emplace_back("free", quoted_list(free, "    "));
            device.emplace_back("used", quoted_list(used, "    "));
        }
        if (nvml.driver_version && nvml.driver_version->status == kNvmlSuccess) {
            device.emplace_back("driver", json_string(nvml.driver_version->value));
        }
        if (nvml.cuda_version && nvml.cuda_version->status == kNvmlSuccess) {
            device.emplace_back("cuda_version", std::to_string(nvml.cuda_version->value));
        }
        if (!device.empty()) {
            std::string text = "{";
            for (std::size_t i = 0; i < device.size(); ++i) {
                text += (i == 0 ? "\n    " : ",\n    ") + json_string(device[i].first) + ": " +
                        device[i].second;
            }
            members.emplace_back("nvml_devices", text + "\n  }");
        }
        // Written only when the totals' length does not give the count. With a count of 3 and
        // handles for devices 0 and 1 alone, two totals and a count of 3 are written, and device 2
        // reads back without a handle.
        if (count != listed) members.emplace_back("nvml_count", std::to_string(count));
        if (!failed.empty()) members.emplace_back("nvml_failed", quoted_list(failed, "  "));
        if (!nvml.missing.empty()) {
            std::vector<std::string> missing;
            missing.reserve(nvml.missing.size());
            for (const std::string& name : nvml.missing)
                missing.push_back(json_string(name));
            members.emplace_back("nvml_missing", quoted_list(missing, "  "));
        }
    }
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        out +=
            (i == 0 ? "\n  " : ",\n  ") + json_string(members[i].first) + ": " + members[i].second;
    }
    return out + "\n}\n";
}

Seams recorded_seams(const Recording& recording) {
    Seams seams;
    seams.ram_bytes = recording.ram_bytes;
    seams.hardware_threads = recording.hardware_threads;
    // Whether the affinity was asked for is not carried over: not asked and not known both end as
    // null in the file.
    seams.affinity = recording.affinity;
    for (const auto& [path, type] : recording.fs_types) {
        // A path whose type was not found is dropped, since absence already says so.
        if (type) seams.fs_types[path] = *type;
    }
    if (recording.nvml) seams.nvml = *recording.nvml;
    return seams;
}

MachineRoot replay_root(std::string dir) {
    MachineRoot root;
    root.dir = std::move(dir);
    root.confined = true;
    std::string text;
    bool too_long = false;
    char chunk[4096];
    const std::string path = root_path(root, "/seams.json");
    const bool there =
        read_host_file_chunks(path.c_str(), chunk, sizeof chunk, [&](std::string_view piece) {
            // The text held stays within the limit, so the subtraction cannot wrap. With 1048000
            // bytes held, 576 more fit, and a longer piece is refused whole.
            if (piece.size() > kMaxSeamsBytes - text.size()) {
                too_long = true;
                return false;
            }
            text.append(piece);
            return true;
        });
    // Tested before parsing, so that a file over the limit is reported as such and its first part
    // is not parsed as if it were complete.
    if (too_long) bad("larger than any machine's");
    Seams seams = there ? parse_seams(text) : Seams{};
    // The callbacks hold copies of their answers, because `seams` ends with this call and the root
    // lives on. A source that did not tell gets no callback here.
    if (seams.ram_bytes) root.ram_bytes = [bytes = *seams.ram_bytes] { return bytes; };
    if (seams.hardware_threads) {
        root.hardware_threads = [threads = *seams.hardware_threads] { return threads; };
    }
    if (seams.affinity)
        root.affinity = [cpus = *seams.affinity] { return std::optional<CpuList>(cpus); };
    if (!seams.fs_types.empty()) {
        root.fs_type = [types = seams.fs_types](std::string_view absolute) -> std::optional<long> {
            const auto found = types.find(std::string(absolute));
            if (found == types.end()) return std::nullopt;
            return found->second;
        };
    }
    // Set even when no library was loaded, so the root holds that answer too. This is the last use
    // of `seams`, which lets the calls be moved out, and copies of the root share one unchanging
    // record.
    root.nvml.recorded = std::make_shared<const NvmlCalls>(std::move(seams.nvml));
    // A capture brings the lines of the name databases that named its devices. Nothing outside
    // the folder is read, the system's databases included: without those lines, no names.
    root.pci_ids_paths = {root_path(root, kCapturedPciIds)};
    root.amdgpu_ids_path = root_path(root, kCapturedAmdgpuIds);
    return root;
}
