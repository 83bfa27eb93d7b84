// Unicode character properties (White_Space, Alphabetic, general category, block) from ICU,
// which is loaded on the first question rather than at start: most runs of the command line ask
// none, and loading ICU would cost them more than the rest of their start.
#pragma once

#include <unicode/uchar.h>

namespace qw::unicode {

bool has_property(UChar32 c, UProperty which);
int8_t char_type(UChar32 c);
UBlockCode block(UChar32 c);

}  // namespace qw::unicode
