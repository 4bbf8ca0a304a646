/*
 * Scans the table once and checks each usable line against all the queries, so the number of
 * queries does not add passes over the file. Results are matched to queries by index.
 */
#include "platform/linux/sources/amdgpu_ids.h"

#include <string_view>

#include "platform/linux/seam/line_reader.h"
#include "platform/linux/seam/text.h"

namespace {

constexpr std::size_t kMaxLine = 1024;

// Lines read "DEVICE,\tREVISION,\tNAME" in hexadecimal; the version line and comments have no
// two fields that parse.
void take_line(std::string_view line,
               const std::vector<std::pair<std::uint64_t, std::uint64_t>>& queries,
               std::vector<std::string>& names) {
    const std::size_t first = line.find(',');
    if (first == std::string_view::npos) return;
    const std::size_t second = line.find(',', first + 1);
    if (second == std::string_view::npos) return;
    const auto device = parse_sysfs_hex(line.substr(0, first));
    const auto revision = parse_sysfs_hex(line.substr(first + 1, second - first - 1));
    if (!device || !revision) return;
    // Only the first two commas separate fields, so a name keeps its own: "1234,\t01,\tFoo, Bar"
    // gives 0x1234, 1 and "Foo, Bar".
    const std::string_view name = trim(line.substr(second + 1));
    if (name.empty()) return;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        // Without this skip, a line whose device field is sixteen f digits would match the
        // sentinel.
        if (queries[i].first == kNoAmdgpuQuery) continue;
        // A name already found is kept, so the earlier line wins. The loop goes on after a match
        // because the same pair may be queried twice.
        if (queries[i].first == *device && queries[i].second == *revision && names[i].empty()) {
            names[i] = clean_text(name, kMaxNameBytes);
        }
    }
}

}  // namespace

std::vector<std::string> lookup_amdgpu_names(
    const char* path, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& queries) {
    std::vector<std::string> names(queries.size());
    if (queries.empty()) return names;
    for_each_line(path, kMaxLine, [&](std::string_view line) {
        if (!line.empty() && line.front() != '#') take_line(line, queries, names);
    });
    return names;
}
