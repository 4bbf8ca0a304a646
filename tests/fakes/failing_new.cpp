// Allocation-failure injector: replaces the global operator new and delete of whatever process
// preloads it (LD_PRELOAD). A test arms it through the C functions below and it then fails the
// nth allocation counted from arming, or every allocation from the nth on.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#define INJECTOR_API extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<bool> armed{false};
std::atomic<bool> from_then_on{false};
std::atomic<long> target{0};
std::atomic<long> seen{0};
std::atomic<bool> fired{false};

bool fail_this_one() {
    if (!armed.load(std::memory_order_relaxed)) return false;
    const long n = seen.fetch_add(1) + 1;
    const long nth = target.load();
    if (n == nth || (n > nth && from_then_on.load())) {
        fired = true;
        return true;
    }
    return false;
}

void* allocate(std::size_t size) {
    if (fail_this_one()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
    if (fail_this_one()) return nullptr;
    const auto align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size + align - 1) / align * align;
    return std::aligned_alloc(align, rounded == 0 ? align : rounded);
}

}  // namespace

// Fails allocation `nth` (1 is the first after this call); with `persistent`, every later one too.
INJECTOR_API void dored_fail_new_arm(long nth, int persistent) {
    seen = 0;
    fired = false;
    target = nth;
    from_then_on = persistent != 0;
    armed = true;
}

// Stops failing; returns how many allocations were made while armed.
INJECTOR_API long dored_fail_new_disarm() {
    armed = false;
    return seen.load();
}

// Whether an allocation was failed since the last arming.
INJECTOR_API int dored_fail_new_fired() {
    return fired.load() ? 1 : 0;
}

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = allocate_aligned(size, alignment)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (void* p = allocate_aligned(size, alignment)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, alignment);
}

void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
