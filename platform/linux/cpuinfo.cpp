/*
 * Turns a cpuinfo text into counts of logical threads and distinct physical cores, or into a list
 * of where each CPU sits. The stream and file readers gather the whole text first and hand it to
 * parse_cpuinfo, which gathers ids line by line until an empty line or the end of the text closes
 * the block. parse_cpuinfo_places walks the text the same way but keeps the processor number as
 * well. Both reset the ids to -1 after each block, so none carries over into the next.
 */
#include "platform/linux/cpuinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/text.h"

namespace {

using CorePair = std::pair<std::int32_t, std::int32_t>;

struct BlockState {
    std::int32_t physical_id = -1;
    std::int32_t core_id = -1;
};

// A block that lacks either id adds no pair, so a text without topology lines ends with 0 physical
// cores while its threads are still counted.
void end_block(BlockState& block, std::vector<CorePair>& pairs) {
    if (block.physical_id >= 0 && block.core_id >= 0) {
        pairs.emplace_back(block.physical_id, block.core_id);
    }
    block = BlockState{};
}

// A value that does not parse leaves the id as it was: -1, or what an earlier line of the same
// block gave.
void take_id(std::string_view value, std::int32_t& id) {
    if (const auto parsed = parse_int(trim(value))) id = *parsed;
}

// Closes the descriptor on every path, exceptions included.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

}  // namespace

CpuCounts parse_cpuinfo(std::string_view text, unsigned fallback_threads) {
    std::int32_t processors = 0;
    BlockState block;
    // Collected unordered and deduplicated once at the end: cheaper than a node-based set.
    std::vector<CorePair> pairs;

    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        // A last line without a line feed gives npos, and npos + 1 would wrap to 0, remove nothing
        // and loop forever.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

        // Only a line with no characters ends a block; one made of blanks has no colon and is
        // skipped below.
        if (line.empty()) {
            end_block(block, pairs);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, colon));
        const std::string_view value = line.substr(colon + 1);
        if (key == "processor") {
            // Each such line counts whatever its value, while parse_cpuinfo_places needs a number
            // it can read.
            ++processors;
        } else if (key == "physical id") {
            take_id(value, block.physical_id);
        } else if (key == "core id") {
            take_id(value, block.core_id);
        }
    }
    end_block(block, pairs);

    std::sort(pairs.begin(), pairs.end());
    // Two cores with two threads each give (0,0) (0,0) (0,1) (0,1) once sorted, and 2 distinct
    // pairs.
    const auto distinct = std::unique(pairs.begin(), pairs.end()) - pairs.begin();

    CpuCounts counts;
    counts.logical_threads =
        processors != 0 ? processors : static_cast<std::int32_t>(fallback_threads);
    counts.physical_cores = static_cast<std::int32_t>(distinct);
    return counts;
}

CpuCounts read_cpuinfo(std::istream& in, unsigned fallback_threads) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return parse_cpuinfo(text, fallback_threads);
}

CpuCounts read_cpuinfo_file(const char* path, unsigned fallback_threads) {
    // Uninitialised storage: zero-filling a buffer that read() overwrites is wasted work.
    std::size_t capacity = 64 * 1024;
    std::unique_ptr<char[]> buffer;
    std::size_t used = 0;
    {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        // A file that cannot be opened counts as an empty text: the fallback threads and 0 cores.
        if (fd < 0) return parse_cpuinfo({}, fallback_threads);
        const FdCloser closer{fd};
        buffer.reset(new char[capacity]);
        // procfs regenerates the text on every read call, so ask for large chunks.
        for (;;) {
            // Growing before the read keeps the requested size above 0, so a result of 0 means the
            // end of the file and not a full buffer. The bytes read so far move along: 64 KiB
            // becomes 128 KiB, then 256.
            if (used == capacity) {
                std::unique_ptr<char[]> bigger(new char[capacity * 2]);
                std::memcpy(bigger.get(), buffer.get(), used);
                buffer = std::move(bigger);
                capacity *= 2;
            }
            const ssize_t got = ::read(fd, buffer.get() + used, capacity - used);
            if (got > 0) {
                used += static_cast<std::size_t>(got);
            } else if (got < 0 && errno == EINTR) {
                // A signal came before any byte was read, so the same read is tried again.
                continue;
            } else {
                break;  // end of file or a read error: what was read counts
            }
        }
    }
    return parse_cpuinfo(std::string_view(buffer.get(), used), fallback_threads);
}

std::vector<CpuPlace> parse_cpuinfo_places(std::string_view text) {
    std::vector<CpuPlace> places;
    CpuPlace block;
    const auto end_place = [&] {
        if (block.processor >= 0 && block.physical_id >= 0 && block.core_id >= 0) {
            places.push_back(block);
        }
        block = CpuPlace{};
    };
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

        if (line.empty()) {
            end_place();
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, colon));
        const std::string_view value = line.substr(colon + 1);
        if (key == "processor") {
            take_id(value, block.processor);
        } else if (key == "physical id") {
            take_id(value, block.physical_id);
        } else if (key == "core id") {
            take_id(value, block.core_id);
        }
    }
    // Closes a last block that no empty line follows; after one that was already closed, this adds
    // nothing.
    end_place();
    return places;
}
