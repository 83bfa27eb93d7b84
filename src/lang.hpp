// The translation languages with their native names, and text-language detection.
#pragma once

namespace qw {}
