#include "stream_decoder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <array>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nuvra::wire {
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

StreamDecoder::StreamDecoder(qsizetype max_buffer)
    : max_buffer_(max_buffer) {}

void StreamDecoder::reset() {
    *this = StreamDecoder(max_buffer_);
}

void StreamDecoder::fail(const QString& why) {
    error_ = why;
    buffer_.clear();
    pos_ = 0;
    value_start_ = -1;
    number_ = Number::None;
}

void StreamDecoder::finish_value(QByteArrayView text, qsizetype end, const Sink& out) {
    // No value may be larger than the bound, however it was cut into reads: otherwise
    // one that completes within a single read would pass where a slower one fails.
    if (end - value_start_ > max_buffer_) {
        fail(QStringLiteral("message too large (over %1 bytes)").arg(max_buffer_));
        return;
    }
    const QByteArray slice =
        QByteArray::fromRawData(text.data() + value_start_, end - value_start_);
    value_start_ = -1;
    // Qt's parser drops a U+FEFF written as itself inside a string, taking it for a byte
    // order mark; as an escape it keeps it. Outside strings the scanner has already
    // refused every non-ASCII byte, so each occurrence is inside a string.
    static constexpr char kBom[] = "\xEF\xBB\xBF";
    if (std::exchange(bom_, false)) {
        QByteArray escaped = slice;
        escaped.replace(kBom, "\\ufeff");
        return finish_parsed(escaped, out);
    }
    finish_parsed(slice, out);
}

void StreamDecoder::finish_parsed(const QByteArray& slice, const Sink& out) {
    QJsonParseError err{};
    if (slice.front() == '{' || slice.front() == '[') {
        const QJsonDocument doc = QJsonDocument::fromJson(slice, &err);
        if (err.error != QJsonParseError::NoError) {
            fail(QStringLiteral("invalid JSON: ") + err.errorString());
            return;
        }
        out(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
        return;
    }
    // QJsonDocument holds only objects and arrays; parse a bare value as an array element.
    const QJsonDocument doc = QJsonDocument::fromJson('[' + slice + ']', &err);
    if (err.error != QJsonParseError::NoError || doc.array().size() != 1) {
        fail(QStringLiteral("invalid JSON: ") + err.errorString());
        return;
    }
    out(doc.array().first());
}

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
    const bool in_place = buffer_.isEmpty();
    if (!in_place)
        buffer_.append(bytes.data(), bytes.size());
    const QByteArrayView text = in_place ? bytes : QByteArrayView(buffer_);

    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const qsizetype n = text.size();
    qsizetype consumed = 0; // bytes before this offset are decoded and can go
    qsizetype i = pos_;
    auto complete = [&](qsizetype end) {
        finish_value(text, end, out);
        consumed = end;
        return !failed();
    };

    while (i < n) {
        if (value_start_ < 0) {
            const unsigned char c = data[i];
            if (is_space(c)) {
                consumed = ++i;
                continue;
            }
            value_start_ = i++;
            if (c == '{' || c == '[') {
                nesting_.append(c == '{' ? '}' : ']');
            } else if (c == '"') {
                in_string_ = true;
            } else if (c == '-' || is_digit(c)) {
                in_scalar_ = true;
                number_ = number_after(Number::None, c);
            } else if (c == 't' || c == 'f' || c == 'n') {
                in_scalar_ = true;
            } else {
                fail(describe_byte(c));
                return;
            }
            continue;
        }
        if (number_ != Number::None) {
            // A number, at the top level or inside brackets.
            const unsigned char c = data[i];
            if (const Number next = number_after(number_, c); next != Number::None) {
                number_ = next;
                ++i;
                continue;
            }
            if (!number_ends_at(number_, c)) {
                fail(QStringLiteral("invalid JSON: malformed number"));
                return;
            }
            number_ = Number::None;
            // The byte after the number is looked at again in the state around it.
            if (in_scalar_) {
                in_scalar_ = false;
                if (!complete(i))
                    return;
            }
            continue;
        }
        if (in_scalar_) {
            // A literal; the parser checks its letters.
            if (is_scalar_byte(data[i])) {
                ++i;
                continue;
            }
            // A bare number or literal ends at the first byte that cannot belong to it;
            // that byte then starts whatever follows.
            in_scalar_ = false;
            if (!complete(i))
                return;
            continue;
        }
        if (in_string_) {
            if (escape_) {
                // Qt's parser takes any byte after a backslash as itself, so a stray
                // byte, even one that is no UTF-8, would slip through it: check here.
                // After \u, the hex digits are plain text and checked by the parser.
                escape_ = false;
                if (!kEscapable[data[i]]) {
                    fail(data[i] >= 0x80 ? QStringLiteral("invalid UTF-8")
                                         : QStringLiteral("invalid JSON: bad escape"));
                    return;
                }
                ++i;
                continue;
            }
            i = next_string_special(data, i, n);
            if (i == n)
                break;
            if (data[i] >= 0x80) {
                // Checked as it arrives: a bad byte ends the stream now, not when (or if)
                // the value around it completes.
                const Utf8 checked = check_utf8(data, i, n, &bom_);
                if (checked == Utf8::Bad) {
                    fail(QStringLiteral("invalid UTF-8"));
                    return;
                }
                if (checked == Utf8::Cut)
                    break;
                continue;
            }
            const unsigned char c = data[i++];
            if (c == '\\') {
                escape_ = true;
            } else if (c == '"') {
                in_string_ = false;
                if (nesting_.isEmpty() && !complete(i))
                    return;
            } else {
                fail(QStringLiteral("invalid JSON: control character in a string"));
                return;
            }
            continue;
        }
        while (i < n && !kStructural[data[i]])
            ++i;
        if (i == n)
            break;
        const unsigned char c = data[i++];
        switch (c) {
        case '"':
            in_string_ = true;
            break;
        case '{':
            nesting_.append('}');
            break;
        case '[':
            nesting_.append(']');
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
            number_ = number_after(Number::None, c);
            break;
        case '}':
        case ']':
            if (nesting_.back() != char(c)) {
                fail(QStringLiteral("invalid JSON: unbalanced '%1'").arg(QChar(c)));
                return;
            }
            nesting_.chop(1);
            if (nesting_.isEmpty() && !complete(i))
                return;
            break;
        default:
            fail(describe_byte(c));
            return;
        }
    }
    pos_ = i; // n, or the first byte of a character the next read completes

    // Drop what is decoded once per feed, so many values in one read cost one move.
    if (in_place)
        buffer_ = bytes.sliced(consumed).toByteArray();
    else
        buffer_.remove(0, consumed);
    pos_ -= consumed;
    if (value_start_ >= 0)
        value_start_ -= consumed;
    if (buffer_.size() > max_buffer_)
        fail(QStringLiteral("message too large (over %1 bytes)").arg(max_buffer_));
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

} // namespace nuvra::wire
