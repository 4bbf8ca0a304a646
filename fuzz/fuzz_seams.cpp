// Any bytes as a machine folder's seams.json, which a capture from a stranger brings: the reader
// either refuses them (std::invalid_argument) or gives seams that the writer writes as a text
// the reader takes back to the same seams, whose text is then the same again. Any text, written
// as a JSON string, reads back as itself.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "oracle.h"
#include "platform/linux/seam/json.h"
#include "platform/linux/seam/seams_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const Seams seams = parse_seams(text);
        const std::string written = seams_json(seams);
        const Seams again = parse_seams(written);
        FUZZ_CHECK(seams_json(again) == written);
        FUZZ_CHECK(again.ram_bytes == seams.ram_bytes);
        FUZZ_CHECK(again.affinity == seams.affinity);
        FUZZ_CHECK(again.fs_types == seams.fs_types);
        FUZZ_CHECK(again.nvml.loaded == seams.nvml.loaded);
    } catch (const std::invalid_argument&) {
        // Refused whole: a replay of such a folder fails with one clear error.
    }
    try {
        const JsonValue value = parse_json(json_string(text));
        FUZZ_CHECK(value.kind == JsonValue::Kind::String && value.text == text);
    } catch (const std::invalid_argument&) {
        // Only bytes that are not UTF-8 are refused.
    }
    return 0;
}
