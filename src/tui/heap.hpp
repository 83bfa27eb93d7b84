// Gives the heap memory freed by dropping a large text back to the system. glibc keeps freed
// memory for later use (and, after the first large block is freed, serves large blocks from
// its heap instead of fresh mappings), so a terminal UI that once held a 10 MB text would
// keep that much memory for the rest of its run.
#pragma once

#include <cstddef>
#include <string>

namespace qw::tui {

// Texts from this size on are large: dropping one is worth a trim.
inline constexpr size_t kLargeText = 256 * 1024;

// Serves every block of a large text's size from a mapping of its own, returned to the system
// as soon as it is freed (glibc would otherwise raise that size after the first such block and
// keep later ones in its heaps). Called once at start.
void keep_large_blocks_apart();

// Returns free heap memory to the system when `dropped_bytes` (the bytes just freed) are a
// large text's worth; otherwise does nothing.
void release_freed_memory(size_t dropped_bytes);

// Puts `value` in `field` and frees the old buffer, giving it back when it was a large text's.
// An assignment keeps the old buffer whenever the new text fits in it: a short text put where
// a large one was would hold all of the large one's memory.
void replace_text(std::string& field, std::string value);

// Adds up memory freed in pieces each too small to be worth a trim, and gives the heap back
// once they come to a large text's worth: one trim per large text, not one per key.
class FreedMemory {
public:
    // `bytes` were just freed.
    void add(size_t bytes);

private:
    size_t since_release_ = 0;
};

}  // namespace qw::tui
