#pragma once

#include <QByteArrayView>
#include <cstdio>
#include <cstdlib>

// A broken property is a crash, so libFuzzer keeps the input that shows it.
#define NUVRA_FUZZ_CHECK(cond)                                                                     \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace nuvra::fuzz {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. With
// allow_cut_end, a character cut short by the end of the bytes is accepted.
inline bool valid_utf8(QByteArrayView bytes, bool allow_cut_end = false) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int more = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else {
            return false;
        }
        ++i;
        for (int k = 0; k < more; ++k, ++i) {
            if (i == n)
                return allow_cut_end;
            if (p[i] < lo || p[i] > hi)
                return false;
            lo = 0x80;
            hi = 0xBF;
        }
    }
    return true;
}

} // namespace nuvra::fuzz
