#include "unicode_props.hpp"

#include <dlfcn.h>

#include <string>

#include "log.hpp"

// ICU's functions carry its major version in their names (u_charType is u_charType_72): the
// macros of its headers give the names to look up.
#define QW_ICU_NAME(f) QW_ICU_STRING(f)
#define QW_ICU_STRING(f) #f

namespace qw::unicode {

namespace {

struct Icu {
    decltype(&u_hasBinaryProperty) has_property = nullptr;
    decltype(&u_charType) char_type = nullptr;
    decltype(&ublock_getCode) block = nullptr;
};

template <class F>
void resolve(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(handle, name));
}

Icu load() {
    Icu icu;
    const std::string library = std::string("libicuuc.so.") + QW_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);
    // Stays loaded for the process's life, like a linked library.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) {
        resolve(handle, QW_ICU_NAME(u_hasBinaryProperty), icu.has_property);
        resolve(handle, QW_ICU_NAME(u_charType), icu.char_type);
        resolve(handle, QW_ICU_NAME(ublock_getCode), icu.block);
    }
    if (!icu.has_property || !icu.char_type || !icu.block) {
        const char* why = ::dlerror();
        log::error("quillwing::text", "加载 ICU 失败",
                   {{"library", library}, {"error", why ? why : "?"}});
        return Icu{};
    }
    return icu;
}

const Icu& icu() {
    static const Icu loaded = load();
    return loaded;
}

}  // namespace

// Without ICU every answer is "none": no property, unassigned, no block.
bool has_property(UChar32 c, UProperty which) {
    return icu().has_property && icu().has_property(c, which);
}

int8_t char_type(UChar32 c) { return icu().char_type ? icu().char_type(c) : int8_t{U_UNASSIGNED}; }

UBlockCode block(UChar32 c) { return icu().block ? icu().block(c) : UBLOCK_NO_BLOCK; }

}  // namespace qw::unicode
