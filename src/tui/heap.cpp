#include "tui/heap.hpp"

#include <malloc.h>

namespace qw::tui {

void keep_large_blocks_apart() { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeText)); }

void release_freed_memory(size_t dropped_bytes) {
    if (dropped_bytes >= kLargeText) ::malloc_trim(0);
}

void replace_text(std::string& field, std::string value) {
    field.swap(value);
    const size_t dropped = value.capacity();
    std::string().swap(value);
    release_freed_memory(dropped);
}

}  // namespace qw::tui
