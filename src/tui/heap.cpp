#include "tui/heap.hpp"

#include <malloc.h>

namespace qw::tui {

void release_freed_memory(size_t dropped_bytes) {
    if (dropped_bytes >= kLargeText) ::malloc_trim(0);
}

}  // namespace qw::tui
