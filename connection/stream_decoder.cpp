#include "stream_decoder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <array>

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
    if (slice.contains(kBom)) {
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

// Offset of the first quote, backslash or control at or after i, or n. Sixteen bytes at
// a time: most of a message is string text.
qsizetype next_string_special(const unsigned char* data, qsizetype i, qsizetype n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v));
        if (const int mask = _mm_movemask_epi8(hit))
            return i + __builtin_ctz(unsigned(mask));
    }
#endif
    while (i < n && data[i] >= 0x20 && data[i] != '"' && data[i] != '\\')
        ++i;
    return i;
}

// Bytes that matter inside a value but outside strings. Non-ASCII bytes are among them:
// outside a string they are an error.
constexpr auto kStructural = [] {
    std::array<bool, 256> t{};
    for (int c : {'"', '{', '}', '[', ']'})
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
// enough for that; the JSON parser checks everything else when the value is complete,
// UTF-8 included (it rejects invalid, overlong and surrogate forms). The scan resumes
// where the last read stopped, so every byte is looked at once.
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
            } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
                in_scalar_ = true;
            } else {
                fail(describe_byte(c));
                return;
            }
            continue;
        }
        if (in_scalar_) {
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
    pos_ = n;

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
