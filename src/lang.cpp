#include "lang.hpp"
