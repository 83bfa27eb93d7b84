/*
 * Hands freed heap memory back to the system with malloc_trim, at once when a single dropped
 * buffer reaches kLargeText, or when FreedMemory's running total of small frees does, which then
 * restarts that total at zero.
 */
#include "tui/heap.hpp"

#include <malloc.h>

#ifdef __SANITIZE_ADDRESS__
extern "C" void __sanitizer_purge_allocator();
#endif

namespace qw::tui {
namespace {

void give_back() {
#ifdef __SANITIZE_ADDRESS__
    // A sanitizer build allocates from the sanitizer's own heap, which malloc_trim never reaches.
    __sanitizer_purge_allocator();
#endif
    ::malloc_trim(0);
}

}  // namespace

void keep_large_blocks_apart() { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeText)); }

void release_freed_memory(size_t dropped_bytes) {
    if (dropped_bytes >= kLargeText) give_back();
}

void replace_text(std::string& field, std::string value) {
    field.swap(value);
    // After the swap `value` holds the old buffer, so this is its capacity; the empty-string swap
    // frees it before the trim.
    const size_t dropped = value.capacity();
    std::string().swap(value);
    release_freed_memory(dropped);
}

void FreedMemory::add(size_t bytes) {
    since_release_ += bytes;
    if (since_release_ < kLargeText) return;
    since_release_ = 0;
    give_back();
}

}  // namespace qw::tui
