#include "connection/stream_decoder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The skim over long values needs x86-64 and a compiler that builds for a chosen processor;
// NUVRA_NO_SKIM leaves it out, as on other processors, so that path is tested here too.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(NUVRA_NO_SKIM)
#define NUVRA_SKIM 1
#define NUVRA_AVX2 __attribute__((target("avx2")))
#define NUVRA_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#define NUVRA_AVX512 __attribute__((target("avx512f,avx512bw")))
#define NUVRA_AVX512_INLINE __attribute__((target("avx512f,avx512bw"), always_inline)) inline
#include <immintrin.h>
#endif

namespace nuvra::connection {
namespace {

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_scalar_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.';
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

using detail::Number;

// A number as RFC 8259 writes it, a byte at a time: Qt's parser also takes "1.", ".5" and
// "2.e3", so the grammar is followed here. None when c cannot continue the number.
Number number_after(Number s, unsigned char c) {
    const bool e = c == 'e' || c == 'E';
    switch (s) {
    case Number::None:
        return c == '-'      ? Number::Minus
               : c == '0'    ? Number::Zero
               : is_digit(c) ? Number::Int
                             : Number::None;
    case Number::Minus:
        return c == '0' ? Number::Zero : is_digit(c) ? Number::Int : Number::None;
    case Number::Zero:
        return c == '.' ? Number::Dot : e ? Number::Exp : Number::None;
    case Number::Int:
        return is_digit(c) ? Number::Int : c == '.' ? Number::Dot : e ? Number::Exp : Number::None;
    case Number::Dot:
        return is_digit(c) ? Number::Frac : Number::None;
    case Number::Frac:
        return is_digit(c) ? Number::Frac : e ? Number::Exp : Number::None;
    case Number::Exp:
        return is_digit(c)            ? Number::ExpDigits
               : c == '+' || c == '-' ? Number::ExpSign
                                      : Number::None;
    case Number::ExpSign:
    case Number::ExpDigits:
        return is_digit(c) ? Number::ExpDigits : Number::None;
    }
    return Number::None;
}

// A number may end where it stands in these states. It must end at a byte that cannot
// belong to a scalar at all: "01", "1.5.3" or "12true" are broken, not two values.
bool number_ends_at(Number s, unsigned char c) {
    return (s == Number::Zero || s == Number::Int || s == Number::Frac || s == Number::ExpDigits) &&
           !is_scalar_byte(c);
}

enum class Utf8 { Ok, Cut, Bad };

// Checks the multi-byte characters from i up to the next ASCII byte, moving i past them.
// A character cut short by the end of the bytes (and valid as far as it goes) leaves i at
// its first byte: the next read completes it. Sets *bom on a U+FEFF.
Utf8 check_utf8(const unsigned char* data, qsizetype& i, qsizetype n, bool* bom) {
    // With room for the longest character, no byte can run out: the common case, unrolled.
    while (i + 4 <= n && data[i] >= 0x80) {
        const unsigned char c = data[i], c1 = data[i + 1];
        if (c < 0xE0) {
            if (c < 0xC2 || (c1 & 0xC0) != 0x80)
                return Utf8::Bad;
            i += 2;
            continue;
        }
        const unsigned char c2 = data[i + 2];
        if (c < 0xF0) {
            const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
            if (c1 < lo || c1 > hi || (c2 & 0xC0) != 0x80)
                return Utf8::Bad;
            if (c == 0xEF && c1 == 0xBB && c2 == 0xBF)
                *bom = true;
            i += 3;
            continue;
        }
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (c > 0xF4 || c1 < lo || c1 > hi || (c2 & 0xC0) != 0x80 || (data[i + 3] & 0xC0) != 0x80)
            return Utf8::Bad;
        i += 4;
    }
    while (i < n && data[i] >= 0x80) {
        const unsigned char c = data[i];
        int more = 0;
        unsigned char lo = 0x80, hi = 0xBF; // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0)
                lo = 0xA0; // overlong
            else if (c == 0xED)
                hi = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0)
                lo = 0x90; // overlong
            else if (c == 0xF4)
                hi = 0x8F; // above U+10FFFF
        } else {
            return Utf8::Bad;
        }
        for (int k = 1; k <= more; ++k) {
            if (i + k == n)
                return Utf8::Cut;
            if (data[i + k] < lo || data[i + k] > hi)
                return Utf8::Bad;
            lo = 0x80;
            hi = 0xBF;
        }
        if (c == 0xEF && data[i + 1] == 0xBB && data[i + 2] == 0xBF)
            *bom = true;
        i += more + 1;
    }
    return Utf8::Ok;
}

} // namespace

namespace {

// Offset of the first quote, backslash, control or non-ASCII byte at or after i, or n.
// Sixteen bytes at a time: most of a message is string text.
qsizetype next_string_special(const unsigned char* data, qsizetype i, qsizetype n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        // A byte's top bit is set when it matches, or when it is not ASCII.
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v), v));
        if (const int mask = _mm_movemask_epi8(hit))
            return i + __builtin_ctz(unsigned(mask));
    }
#endif
    while (i < n && data[i] >= 0x20 && data[i] < 0x80 && data[i] != '"' && data[i] != '\\')
        ++i;
    return i;
}

// Bytes that matter inside a value but outside strings. Non-ASCII bytes are among them:
// outside a string they are an error; so are '.' and '+' outside a number.
constexpr auto kStructural = [] {
    std::array<bool, 256> t{};
    for (int c : {'"', '{', '}', '[', ']', '-', '+', '.'})
        t[c] = true;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    for (int c = 0x80; c < 256; ++c)
        t[c] = true;
    return t;
}();

// What may follow a backslash in a JSON string.
constexpr auto kEscapable = [] {
    std::array<bool, 256> t{};
    for (int c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't', 'u'})
        t[c] = true;
    return t;
}();

QString describe_byte(unsigned char c) {
    if (c >= 0x80) {
        return c < 0xC2 || c > 0xF4 ? QStringLiteral("invalid UTF-8")
                                    : QStringLiteral("invalid JSON: text outside a string");
    }
    return QStringLiteral("invalid JSON: unexpected '%1'").arg(QChar(c));
}

} // namespace

#if defined(NUVRA_SKIM)
namespace {

// Faults a pair of bytes can show, one bit each, for the UTF-8 check below: a character
// is valid when no pair of neighbours has a bit set in all three lookups.
constexpr uint8_t kTooShort = 1 << 0;  // a lead byte not followed by a continuation
constexpr uint8_t kTooLong = 1 << 1;   // a continuation after an ASCII byte
constexpr uint8_t kOverlong3 = 1 << 2; // E0 80..9F
constexpr uint8_t kTooLarge = 1 << 3;  // F4 90.., F5..
constexpr uint8_t kSurrogate = 1 << 4; // ED A0..BF
constexpr uint8_t kOverlong2 = 1 << 5; // C0, C1
constexpr uint8_t kTooLarge1000 = 1 << 6;
constexpr uint8_t kOverlong4 = 1 << 6; // F0 80..8F
constexpr uint8_t kTwoConts = 1 << 7;  // a continuation after a continuation
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

// clang-format off
// By the high nibble of the first byte of a pair.
alignas(16) constexpr uint8_t kFirstHigh[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,
};
// By its low nibble.
alignas(16) constexpr uint8_t kFirstLow[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,
    kCarry | kOverlong2,
    kCarry, kCarry,
    kCarry | kTooLarge,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
};
// By the high nibble of the second byte.
alignas(16) constexpr uint8_t kSecondHigh[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort, kTooShort, kTooShort, kTooShort,
};
// clang-format on

// What a byte is to the skim, from its two nibbles: a quote, a backslash, or (outside
// strings) the start of a number, a bracket or a byte above 0x7F. Rows 2, 3, 5 and 7 of the
// ASCII table hold the rest; a byte is in a class when both its nibbles are.
constexpr uint8_t kQuote = 0x80, kBackslash = 0x40;
constexpr uint8_t kSign = 0x01, kDigit = 0x02, kBracket = 0x04, kHigh = 0x08;
// clang-format off
alignas(16) constexpr uint8_t kClassHigh[16] = {
    0, 0, kQuote | kSign, kDigit, 0, kBackslash | kBracket, 0, kBracket,
    kHigh, kHigh, kHigh, kHigh, kHigh, kHigh, kHigh, kHigh,
};
alignas(16) constexpr uint8_t kClassLow[16] = {
    kDigit | kHigh, kDigit | kHigh, kQuote | kDigit | kHigh, kDigit | kHigh, kDigit | kHigh,
    kDigit | kHigh, kDigit | kHigh, kDigit | kHigh, kDigit | kHigh, kDigit | kHigh,
    kHigh, kSign | kBracket | kHigh, kBackslash | kHigh, kSign | kBracket | kHigh,
    kSign | kHigh, kHigh,
};
// clang-format on

NUVRA_AVX2_INLINE __m256i lookup(const uint8_t (&table)[16], __m256i nibbles) {
    const __m256i t =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
    return _mm256_shuffle_epi8(t, nibbles);
}

// `in` moved N bytes on: its first N bytes are the last N of `before`, the 32 bytes ahead.
template <int N> NUVRA_AVX2_INLINE __m256i earlier(__m256i in, __m256i before) {
    return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(before, in, 0x21), 16 - N);
}

NUVRA_AVX2_INLINE uint32_t bits(__m256i v) {
    return uint32_t(_mm256_movemask_epi8(v));
}

// Whether `in` breaks UTF-8, given the bytes before it. A character cut by the end of `in`
// is not yet a fault: the next 32 bytes show it.
NUVRA_AVX2_INLINE bool utf8_faults(__m256i in, __m256i in_high, __m256i before) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i prev1 = earlier<1>(in, before);
    const __m256i special = _mm256_and_si256(
        _mm256_and_si256(lookup(kFirstHigh, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble)),
                         lookup(kFirstLow, _mm256_and_si256(prev1, nibble))),
        lookup(kSecondHigh, in_high));
    // The third and fourth bytes of a character: continuations that the pair check takes
    // for two in a row.
    const __m256i third = _mm256_subs_epu8(earlier<2>(in, before), _mm256_set1_epi8(char(0x60)));
    const __m256i fourth = _mm256_subs_epu8(earlier<3>(in, before), _mm256_set1_epi8(char(0x70)));
    const __m256i must_continue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
    return !_mm256_testz_si256(_mm256_xor_si256(must_continue, special), _mm256_set1_epi8(-1));
}

// Where each byte of 32 stands for the skim.
struct Classes {
    uint32_t quote, backslash, control, high, outside; // outside: needs a look outside strings
    uint32_t bom_end;                                  // last byte of a U+FEFF
    bool bad_utf8;
};

NUVRA_AVX2_INLINE Classes classify(__m256i v, __m256i before) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    const __m256i cls = _mm256_and_si256(lookup(kClassHigh, high_nibbles),
                                         lookup(kClassLow, _mm256_and_si256(v, nibble)));
    Classes c{};
    c.quote = bits(cls);
    c.backslash = bits(_mm256_slli_epi16(cls, 1));
    c.control = bits(_mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v));
    c.high = bits(v);
    c.outside = ~bits(_mm256_cmpeq_epi8(
        _mm256_and_si256(cls, _mm256_set1_epi8(kSign | kDigit | kBracket | kHigh)),
        _mm256_setzero_si256()));
    // Without a byte above 0x7F here or in the last three before, there is no fault.
    if (c.high | (bits(before) >> 29)) {
        c.bad_utf8 = utf8_faults(v, high_nibbles, before);
        c.bom_end = bits(_mm256_and_si256(
            _mm256_and_si256(
                _mm256_cmpeq_epi8(v, _mm256_set1_epi8(char(0xBF))),
                _mm256_cmpeq_epi8(earlier<1>(v, before), _mm256_set1_epi8(char(0xBB)))),
            _mm256_cmpeq_epi8(earlier<2>(v, before), _mm256_set1_epi8(char(0xEF)))));
    }
    return c;
}

uint64_t join(uint32_t lo, uint32_t hi) {
    return uint64_t(lo) | uint64_t(hi) << 32;
}

// Bit k is the parity of bits 0..k.
uint64_t prefix_xor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    return x ^ x << 32;
}

// Offset of the first byte of a character that `end` cuts short, else end. Bytes from
// `from` to `end` are valid UTF-8 but for such a character.
qsizetype whole_characters(const unsigned char* data, qsizetype from, qsizetype end) {
    qsizetype j = end;
    while (end - j < 3 && j > from && (data[j - 1] & 0xC0) == 0x80)
        --j;
    if (j == from || data[j - 1] < 0xC0)
        return end;
    const unsigned char lead = data[j - 1];
    const qsizetype length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    return end - (j - 1) < length ? j - 1 : end;
}

// What the skim sees in 64 bytes, a bit per byte.
struct Block {
    uint64_t quote, backslash, control, outside, bom_end;
    bool bad_utf8;
};

// Takes one block at i: the offset where the skim stops in it, or -1 when all of it is taken.
// carry is all ones when the block starts inside a string.
inline qsizetype take(const Block& b, qsizetype i, uint64_t& carry, bool* in_string, bool* bom) {
    if (b.bad_utf8) {
        // The byte-at-a-time scan finds the fault, or that it lies past what matters.
        *in_string = carry != 0;
        return i;
    }
    const uint64_t inside = prefix_xor(b.quote) ^ carry; // opening quotes and string text
    const uint64_t look =
        b.backslash | (b.control & inside & ~b.quote) | (b.outside & ~inside & ~b.quote);
    if (look != 0) {
        const int at = __builtin_ctzll(look);
        if (b.bom_end & ((uint64_t(1) << at) - 1))
            *bom = true;
        *in_string = at > 0 ? (inside >> (at - 1)) & 1 : carry != 0;
        return i + at;
    }
    if (b.bom_end)
        *bom = true;
    carry = uint64_t(0) - (inside >> 63);
    return -1;
}

// Moves over the bytes inside brackets that need no look one at a time: string text in
// valid UTF-8 without escapes or controls, and, outside strings, white space, colons,
// commas and letters. Sixty-four bytes at a time; starts outside a string, at a character
// boundary; stops at the first byte that needs a look (a bracket, a number, a backslash,
// a fault) or where fewer than 64 bytes are left. *in_string tells where it stopped.
NUVRA_AVX2 qsizetype skim_avx2(const unsigned char* data, qsizetype i, qsizetype n, bool* in_string,
                               bool* bom) {
    const qsizetype from = i;
    uint64_t carry = 0;
    __m256i before = _mm256_setzero_si256();
    for (; i + 64 <= n; i += 64) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
        const Classes a = classify(lo, before), b = classify(hi, lo);
        const Block block{join(a.quote, b.quote),     join(a.backslash, b.backslash),
                          join(a.control, b.control), join(a.outside, b.outside),
                          join(a.bom_end, b.bom_end), a.bad_utf8 || b.bad_utf8};
        const qsizetype stop = take(block, i, carry, in_string, bom);
        if (stop >= 0)
            return whole_characters(data, from, stop);
        before = hi;
    }
    *in_string = carry != 0;
    return whole_characters(data, from, i);
}

#if !defined(NUVRA_NO_AVX512)
// GCC's own header leaves the broadcast's unused lanes undefined on purpose and then warns
// about them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
NUVRA_AVX512_INLINE __m512i table512(const uint8_t (&t)[16]) {
    return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

// The same with one register per block.
NUVRA_AVX512 qsizetype skim_avx512(const unsigned char* data, qsizetype i, qsizetype n,
                                   bool* in_string, bool* bom) {
    const __m512i class_high = table512(kClassHigh), class_low = table512(kClassLow);
    const __m512i first_high = table512(kFirstHigh), first_low = table512(kFirstLow);
    const __m512i second_high = table512(kSecondHigh);
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    // The last 16 bytes of the block before, then the first 48 of this one.
    const __m512i shift_in = _mm512_set_epi64(13, 12, 11, 10, 9, 8, 7, 6);
    const qsizetype from = i;
    uint64_t carry = 0;
    __m512i before = _mm512_setzero_si512();
    for (; i + 64 <= n; i += 64) {
        const __m512i v = _mm512_loadu_si512(data + i);
        const __m512i high_nibbles = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
        const __m512i cls =
            _mm512_and_si512(_mm512_shuffle_epi8(class_high, high_nibbles),
                             _mm512_shuffle_epi8(class_low, _mm512_and_si512(v, nibble)));
        Block block{};
        block.quote = _mm512_test_epi8_mask(cls, _mm512_set1_epi8(char(kQuote)));
        block.backslash = _mm512_test_epi8_mask(cls, _mm512_set1_epi8(kBackslash));
        block.outside =
            _mm512_test_epi8_mask(cls, _mm512_set1_epi8(kSign | kDigit | kBracket | kHigh));
        block.control = _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x1F));
        // Without a byte above 0x7F here or in the last three before, there is no fault.
        if (_mm512_movepi8_mask(v) | (_mm512_movepi8_mask(before) >> 61)) {
            const __m512i joined = _mm512_permutex2var_epi64(before, shift_in, v);
            const __m512i prev1 = _mm512_alignr_epi8(v, joined, 15);
            const __m512i prev2 = _mm512_alignr_epi8(v, joined, 14);
            const __m512i prev3 = _mm512_alignr_epi8(v, joined, 13);
            const __m512i special = _mm512_and_si512(
                _mm512_and_si512(
                    _mm512_shuffle_epi8(first_high,
                                        _mm512_and_si512(_mm512_srli_epi16(prev1, 4), nibble)),
                    _mm512_shuffle_epi8(first_low, _mm512_and_si512(prev1, nibble))),
                _mm512_shuffle_epi8(second_high, high_nibbles));
            const __m512i must_continue = _mm512_and_si512(
                _mm512_or_si512(_mm512_subs_epu8(prev2, _mm512_set1_epi8(char(0x60))),
                                _mm512_subs_epu8(prev3, _mm512_set1_epi8(char(0x70)))),
                _mm512_set1_epi8(char(0x80)));
            block.bad_utf8 = _mm512_test_epi8_mask(_mm512_xor_si512(must_continue, special),
                                                   _mm512_set1_epi8(-1)) != 0;
            block.bom_end = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(char(0xBF))) &
                            _mm512_cmpeq_epi8_mask(prev1, _mm512_set1_epi8(char(0xBB))) &
                            _mm512_cmpeq_epi8_mask(prev2, _mm512_set1_epi8(char(0xEF)));
        }
        const qsizetype stop = take(block, i, carry, in_string, bom);
        if (stop >= 0)
            return whole_characters(data, from, stop);
        before = v;
    }
    *in_string = carry != 0;
    return whole_characters(data, from, i);
}
#pragma GCC diagnostic pop
#endif

// The widest skim this processor runs, if any. Built with NUVRA_NO_AVX512, a processor that
// has both runs the AVX2 one, so that it can be tested there too.
using Skim = qsizetype (*)(const unsigned char*, qsizetype, qsizetype, bool*, bool*);
Skim pick_skim() {
#if !defined(NUVRA_NO_AVX512)
    if (__builtin_cpu_supports("avx512bw"))
        return skim_avx512;
#endif
    if (__builtin_cpu_supports("avx2"))
        return skim_avx2;
    return nullptr;
}

Skim skim() {
    static const Skim best = pick_skim();
    return best;
}

} // namespace
#endif

struct StreamDecoder::Scan {
    QByteArrayView text;
    const unsigned char* data;
    qsizetype n;
    const Sink& out;
    qsizetype consumed = 0;  // bytes before this offset are decoded and can go
    bool wait = false;       // stop before the end: a character the next read completes
    qsizetype skim_from = 0; // a skim that stopped at once is tried again from here
};

StreamDecoder::StreamDecoder(qsizetype max_buffer)
    : _max_buffer(max_buffer) {}

void StreamDecoder::reset() {
    *this = StreamDecoder(_max_buffer);
}

void StreamDecoder::_fail(const QString& why) {
    _error = why;
    _buffer.clear();
    _pos = 0;
    _state = State::Between;
    _number = Number::None;
}

QList<QJsonValue> StreamDecoder::feed(QByteArrayView bytes) {
    QList<QJsonValue> out;
    feed(bytes, [&out](QJsonValue&& v) { out.append(std::move(v)); });
    return out;
}

// Finds where each top-level value ends, following strings, escapes and nesting just far
// enough for that, and checks on the way what Qt's parser would let through or see only
// once the value is complete: UTF-8 in strings, escapes and the grammar of numbers. The
// parser checks everything else when the value is complete. The scan resumes where the
// last read stopped, so every byte is looked at once.
void StreamDecoder::feed(QByteArrayView bytes, const Sink& out) {
    if (failed())
        return;
    // With nothing held over, scan the read where it lies and keep only its unfinished
    // tail: most reads hold whole messages, and copying them first would double the cost.
    const bool in_place = _buffer.isEmpty();
    if (!in_place) {
        // A large value arrives read by read. Doubling ahead lets the allocator move the
        // block without copying; QByteArray's own growth on append copies it each time.
        if (_buffer.capacity() - _buffer.size() < bytes.size())
            _buffer.reserve(std::max(2 * _buffer.capacity(), _buffer.size() + bytes.size()));
        _buffer.append(bytes.data(), bytes.size());
    }
    const QByteArrayView text = in_place ? bytes : QByteArrayView(_buffer);
    Scan s{text, reinterpret_cast<const unsigned char*>(text.data()), text.size(), out};

    qsizetype i = _pos;
    while (i < s.n && !s.wait) {
        i = _step(s, i);
        if (failed())
            return;
    }
    _pos = i; // the end, or the first byte of a character the next read completes
    _keep_tail(bytes, in_place, s.consumed);
}

qsizetype StreamDecoder::_step(Scan& s, qsizetype i) {
    switch (_state) {
    case State::Between:
        return _between(s, i);
    case State::Scalar:
        return _scalar(s, i);
    case State::String:
        return _string(s, i);
    case State::Escape:
        return _escape(s, i);
    case State::Brackets:
        return _brackets(s, i);
    }
    return i;
}

qsizetype StreamDecoder::_between(Scan& s, qsizetype i) {
    while (i < s.n && is_space(s.data[i]))
        ++i;
    s.consumed = i;
    if (i == s.n)
        return i;
    const unsigned char c = s.data[i];
    _value_start = i;
    if (c == '{' || c == '[') {
        _nesting.append(c == '{' ? '}' : ']');
        _state = State::Brackets;
    } else if (c == '"') {
        _state = State::String;
    } else if (c == '-' || is_digit(c)) {
        _number = number_after(Number::None, c);
        _state = State::Scalar;
    } else if (c == 't' || c == 'f' || c == 'n') {
        _state = State::Scalar;
    } else {
        _fail(describe_byte(c));
    }
    return i + 1;
}

// Moves i past the number's bytes; true when the number has ended before the byte at i.
bool StreamDecoder::_number_ended(Scan& s, qsizetype& i) {
    for (; i < s.n; ++i) {
        const Number next = number_after(_number, s.data[i]);
        if (next == Number::None) {
            if (!number_ends_at(_number, s.data[i])) {
                _fail(QStringLiteral("invalid JSON: malformed number"));
                return false;
            }
            _number = Number::None;
            return true;
        }
        _number = next;
    }
    return false;
}

// A bare number or literal ends at the first byte that cannot belong to it; that byte
// then starts whatever follows. The parser checks a literal's letters.
qsizetype StreamDecoder::_scalar(Scan& s, qsizetype i) {
    if (_number != Number::None) {
        if (_number_ended(s, i))
            _complete(s, i);
        return i;
    }
    while (i < s.n && is_scalar_byte(s.data[i]))
        ++i;
    if (i < s.n)
        _complete(s, i);
    return i;
}

qsizetype StreamDecoder::_string(Scan& s, qsizetype i) {
    for (;;) {
        i = next_string_special(s.data, i, s.n);
        if (i == s.n)
            return i;
        const unsigned char c = s.data[i];
        if (c >= 0x80) {
            // Checked as it arrives: a bad byte ends the stream now, not when (or if) the
            // value around it completes.
            const Utf8 checked = check_utf8(s.data, i, s.n, &_bom);
            if (checked == Utf8::Bad)
                _fail(QStringLiteral("invalid UTF-8"));
            else if (checked == Utf8::Cut)
                s.wait = true;
            else
                continue;
            return i;
        }
        ++i;
        if (c == '\\') {
            _state = State::Escape;
        } else if (c == '"') {
            if (_nesting.isEmpty())
                _complete(s, i);
            else
                _state = State::Brackets;
        } else {
            _fail(QStringLiteral("invalid JSON: control character in a string"));
        }
        return i;
    }
}

// Qt's parser takes any byte after a backslash as itself, so a stray byte, even one that
// is no UTF-8, would slip through it: check here. After \u, the hex digits are string
// text, checked by the parser.
qsizetype StreamDecoder::_escape(Scan& s, qsizetype i) {
    const unsigned char c = s.data[i];
    if (!kEscapable[c]) {
        _fail(c >= 0x80 ? QStringLiteral("invalid UTF-8")
                        : QStringLiteral("invalid JSON: bad escape"));
        return i;
    }
    _state = State::String;
    return i + 1;
}

qsizetype StreamDecoder::_brackets(Scan& s, qsizetype i) {
    for (;;) {
        if (_number != Number::None && !_number_ended(s, i))
            return i;
        if (i >= s.skim_from && s.n - i >= 64) {
            i = _skim(s, i);
            if (_state != State::Brackets)
                return i;
        }
        while (i < s.n && !kStructural[s.data[i]])
            ++i;
        if (i == s.n)
            return i;
        const unsigned char c = s.data[i++];
        switch (c) {
        case '"':
            // Most strings end inside the brackets: scan them from here, not through feed.
            _state = State::String;
            i = _string(s, i);
            if (_state != State::Brackets || s.wait || failed())
                return i;
            break;
        case '{':
            _nesting.append('}');
            break;
        case '[':
            _nesting.append(']');
            break;
        case '}':
        case ']':
            if (_nesting.back() != char(c)) {
                _fail(QStringLiteral("invalid JSON: unbalanced '%1'").arg(QChar(c)));
                return i;
            }
            _nesting.chop(1);
            if (_nesting.isEmpty()) {
                _complete(s, i);
                return i;
            }
            break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            _number = number_after(Number::None, c);
            break;
        default:
            _fail(describe_byte(c));
            return i;
        }
    }
}

// The sixty-four-bytes-at-a-time path through a large value; where it cannot go on, the
// byte-at-a-time scan takes over from where it stopped.
qsizetype StreamDecoder::_skim(Scan& s, qsizetype i) {
#if defined(NUVRA_SKIM)
    const Skim skim_at_most = skim();
    if (!skim_at_most) {
        s.skim_from = s.n;
        return i;
    }
    const qsizetype from = i;
    bool in_string = false;
    i = skim_at_most(s.data, i, s.n, &in_string, &_bom);
    if (i - from < 64)
        s.skim_from = from + 64; // numbers or brackets close together: not worth a retry
    if (in_string)
        _state = State::String;
    return i;
#else
    s.skim_from = s.n;
    return i;
#endif
}

void StreamDecoder::_complete(Scan& s, qsizetype end) {
    _state = State::Between;
    s.consumed = end;
    // No value may be larger than the bound, however it was cut into reads: otherwise
    // one that completes within a single read would pass where a slower one fails.
    if (end - _value_start > _max_buffer) {
        _fail(QStringLiteral("message too large (over %1 bytes)").arg(_max_buffer));
        return;
    }
    const QByteArray slice =
        QByteArray::fromRawData(s.text.data() + _value_start, end - _value_start);
    // Qt's parser drops a U+FEFF written as itself inside a string, taking it for a byte
    // order mark; as an escape it keeps it. Outside strings the scanner refuses every
    // non-ASCII byte, so each one is inside a string.
    if (std::exchange(_bom, false)) {
        QByteArray escaped = slice;
        escaped.replace("\xEF\xBB\xBF", "\\ufeff");
        return _parse(escaped, s.out);
    }
    _parse(slice, s.out);
}

void StreamDecoder::_parse(const QByteArray& slice, const Sink& out) {
    QJsonParseError err{};
    if (slice.front() == '{' || slice.front() == '[') {
        const QJsonDocument doc = QJsonDocument::fromJson(slice, &err);
        if (err.error != QJsonParseError::NoError) {
            _fail(QStringLiteral("invalid JSON: ") + err.errorString());
            return;
        }
        out(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
        return;
    }
    // QJsonDocument holds only objects and arrays; parse a bare value as an array element.
    const QJsonDocument doc = QJsonDocument::fromJson('[' + slice + ']', &err);
    if (err.error != QJsonParseError::NoError || doc.array().size() != 1) {
        _fail(QStringLiteral("invalid JSON: ") + err.errorString());
        return;
    }
    out(doc.array().first());
}

// Drops what is decoded once per feed, so many values in one read cost one move.
void StreamDecoder::_keep_tail(QByteArrayView bytes, bool in_place, qsizetype consumed) {
    if (in_place)
        _buffer = bytes.sliced(consumed).toByteArray();
    else
        _buffer.remove(0, consumed);
    _pos -= consumed;
    _value_start -= consumed;
    if (_buffer.size() > _max_buffer)
        _fail(QStringLiteral("message too large (over %1 bytes)").arg(_max_buffer));
}

bool parse_one(QByteArrayView bytes, QJsonValue* value, QString* error) {
    StreamDecoder decoder(bytes.size() + 1);
    QList<QJsonValue> values = decoder.feed(bytes);
    // The space ends a bare number, which would otherwise wait for more digits.
    values += decoder.feed(" ");
    QString why;
    if (decoder.failed())
        why = decoder.error();
    else if (decoder.buffered() > 0)
        why = QStringLiteral("incomplete JSON");
    else if (values.isEmpty())
        why = QStringLiteral("no JSON value");
    else if (values.size() > 1)
        why = QStringLiteral("extra data after the JSON value");
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return false;
    }
    if (value)
        *value = values.first();
    return true;
}

} // namespace nuvra::connection
