#include "platform/linux/sources/pci_ids.h"

#include <string_view>

#include "platform/linux/seam/line_reader.h"
#include "platform/linux/seam/text.h"

namespace {

// lspci reads the database through a 1024-byte line buffer.
constexpr std::size_t kMaxLine = 1024;

bool is_white(char c) {
    return c == ' ' || c == '\t';
}

int hex4(std::string_view text) {
    if (text.size() < 4) return -1;
    int value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = text[i];
        const int digit = hex_value(c);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The name after an id, as lspci takes it: white space before it skipped, trailing spaces (but
// not tabs) dropped. Empty when the id is not followed by white space or no name follows.
std::string_view name_after(std::string_view line, std::size_t id_end) {
    if (line.size() <= id_end || !is_white(line[id_end])) return {};
    line.remove_prefix(id_end);
    while (!line.empty() && is_white(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ')
        line.remove_suffix(1);
    return line;
}

void keep(std::string& slot, std::string_view name) {
    // A line's content ends at a carriage return or a NUL, as in lspci's C strings. Looked for
    // only here, in the few lines kept.
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\r' || name[i] == '\0') {
            name = name.substr(0, i);
            while (!name.empty() && name.back() == ' ')
                name.remove_suffix(1);
            break;
        }
    }
    // The first entry for an id stands, as in lspci.
    if (slot.empty() && !name.empty()) slot = clean_text(name, kMaxNameBytes);
}

struct Pass {
    const std::vector<PciIdsQuery>& queries;
    std::vector<PciIdsNames>& names;
    int vendor = -1;  // current vendor section, -1 outside one (or in a class section)
    int device = -1;
    bool vendor_wanted = false;
    bool device_wanted = false;

    void line(std::string_view text) {
        // Most lines belong to vendors and devices nobody asked about: leave them first.
        if (!text.empty() && text[0] == '\t') {
            if (!vendor_wanted) return;
            if (text.size() > 1 && text[1] == '\t' && !device_wanted) return;
        }
        std::size_t tabs = 0;
        while (tabs < text.size() && text[tabs] == '\t')
            ++tabs;
        std::string_view rest = text.substr(tabs);
        if (rest.empty() || rest.front() == '#') return;
        if (tabs == 0) {
            device = -1;
            device_wanted = false;
            vendor = hex4(rest);
            if (vendor < 0 || rest.size() < 5 || !is_white(rest[4])) {
                vendor = -1;  // a class section ("C 03  Display controller") or junk
                vendor_wanted = false;
                return;
            }
            vendor_wanted = false;
            for (std::size_t i = 0; i < queries.size(); ++i) {
                if (queries[i].vendor_id != static_cast<std::uint64_t>(vendor)) continue;
                vendor_wanted = true;
                keep(names[i].vendor, name_after(rest, 4));
            }
            return;
        }
        if (tabs == 1) {
            device = hex4(rest);
            device_wanted = false;
            if (device < 0) return;
            for (std::size_t i = 0; i < queries.size(); ++i) {
                const PciIdsQuery& q = queries[i];
                if (q.vendor_id != static_cast<std::uint64_t>(vendor) ||
                    q.device_id != static_cast<std::uint64_t>(device))
                    continue;
                device_wanted = true;
                keep(names[i].device, name_after(rest, 4));
            }
            return;
        }
        if (tabs != 2 || !device_wanted) return;
        const int sub_vendor = hex4(rest);
        if (sub_vendor < 0 || rest.size() < 9 || !is_white(rest[4])) return;
        const int sub_device = hex4(rest.substr(5));
        if (sub_device < 0) return;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            const PciIdsQuery& q = queries[i];
            if (q.vendor_id != static_cast<std::uint64_t>(vendor) ||
                q.device_id != static_cast<std::uint64_t>(device) ||
                q.subsystem_vendor_id != static_cast<std::uint64_t>(sub_vendor) ||
                q.subsystem_device_id != static_cast<std::uint64_t>(sub_device))
                continue;
            keep(names[i].subsystem, name_after(rest, 9));
        }
    }
};

}  // namespace

std::optional<std::vector<PciIdsNames>> lookup_pci_names(const char* path,
                                                         const std::vector<PciIdsQuery>& queries) {
    std::vector<PciIdsNames> names(queries.size());
    Pass pass{queries, names};
    if (!for_each_line(path, kMaxLine, [&](std::string_view line) { pass.line(line); })) {
        return std::nullopt;
    }
    // lspci names a subsystem that repeats the device's own ids after the device.
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const PciIdsQuery& q = queries[i];
        if (q.subsystem_vendor_id == q.vendor_id && q.subsystem_device_id == q.device_id) {
            names[i].subsystem = names[i].device;
        }
    }
    return names;
}
