#pragma once

#include <QByteArrayView>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <vector>

// A broken property is a crash, so libFuzzer keeps the input that shows it.
#define NUVRA_FUZZ_CHECK(cond)                                                                     \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace nuvra::fuzz {

// The input's head, shared by the stream targets: byte 0's low 3 bits are the count of
// chunk lengths - 1, its high 5 bits free for the target (high_bits); then that many
// bytes, each a chunk length of 1..256, used in turn; the rest is the stream.
struct ChunkedInput {
    unsigned high_bits = 0;
    std::vector<int> sizes;
    QByteArrayView stream;
};

// Nothing when the input is too short to hold its head.
inline std::optional<ChunkedInput> chunked_input(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return std::nullopt;
    const unsigned count = (data[0] & 7u) + 1;
    if (size < 1 + count)
        return std::nullopt;
    ChunkedInput in;
    in.high_bits = data[0] >> 3;
    for (unsigned k = 0; k < count; ++k)
        in.sizes.push_back(int(data[1 + k]) + 1);
    in.stream = QByteArrayView(reinterpret_cast<const char*>(data) + 1 + count,
                               qsizetype(size - 1 - count));
    return in;
}

// What a UTF-8 writer is meant to make of text: each lone surrogate becomes U+FFFD.
inline QString without_lone_surrogates(QString s) {
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate())
            ++i;
        else if (s[i].isSurrogate())
            s[i] = QChar(QChar::ReplacementCharacter);
    }
    return s;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. With
// allow_cut_end, a character cut short by the end of the bytes is accepted.
inline bool valid_utf8(QByteArrayView bytes, bool allow_cut_end = false) {
    // The well-formed sequences: the lead bytes, how many bytes follow them, and the range
    // of the first of those (every later one is 80..BF).
    struct Lead {
        unsigned char first, last;
        int more;
        unsigned char lo, hi;
    };
    // clang-format off
    static constexpr Lead kLeads[] = {
        {0xC2, 0xDF, 1, 0x80, 0xBF},
        {0xE0, 0xE0, 2, 0xA0, 0xBF},
        {0xE1, 0xEC, 2, 0x80, 0xBF},
        {0xED, 0xED, 2, 0x80, 0x9F},
        {0xEE, 0xEF, 2, 0x80, 0xBF},
        {0xF0, 0xF0, 3, 0x90, 0xBF},
        {0xF1, 0xF3, 3, 0x80, 0xBF},
        {0xF4, 0xF4, 3, 0x80, 0x8F},
    };
    // clang-format on
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = p[i++];
        if (c < 0x80)
            continue;
        const Lead* lead = std::find_if(std::begin(kLeads), std::end(kLeads),
                                        [c](const Lead& l) { return c >= l.first && c <= l.last; });
        if (lead == std::end(kLeads))
            return false;
        unsigned char lo = lead->lo, hi = lead->hi;
        for (int k = 0; k < lead->more; ++k, ++i) {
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
