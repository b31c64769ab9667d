// StreamDecoder fed in chunk sizes taken from the input must agree with one feed of the
// whole stream, keep its bound, fail as soon as invalid UTF-8 has arrived, accept only
// numbers of RFC 8259's grammar, and its values must survive a round trip through the
// writer.
//
// Input: byte 0 = (bound selector << 3) | (chunk-length count - 1); then that many bytes,
// each a chunk length of 1..256, used in turn; the rest is the stream.
#include "connection/stream_decoder.h"
#include "connection/wire.h"
#include "fuzz/fuzz_support.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <cmath>
#include <cstdint>
#include <vector>

using nuvra::connection::StreamDecoder;

namespace {

struct Outcome {
    QList<QJsonValue> values;
    bool failed = false;
    qsizetype buffered = 0;
};

// A space at the end ends a trailing bare number, which would otherwise wait for more.
constexpr char kFlush[] = " ";

Outcome decode_whole(QByteArrayView stream, qsizetype bound) {
    StreamDecoder d(bound);
    Outcome o;
    o.values = d.feed(stream);
    o.values += d.feed(kFlush);
    o.failed = d.failed();
    o.buffered = d.buffered();
    NUVRA_FUZZ_CHECK(d.buffered() <= bound);
    if (o.failed) {
        NUVRA_FUZZ_CHECK(!d.error().isEmpty());
        NUVRA_FUZZ_CHECK(d.buffered() == 0);
        NUVRA_FUZZ_CHECK(d.feed("{}").isEmpty()); // a failed stream stays failed
    }
    return o;
}

Outcome decode_chunked(QByteArrayView stream, const std::vector<int>& sizes, qsizetype bound) {
    StreamDecoder d(bound);
    Outcome o;
    qsizetype at = 0;
    for (size_t k = 0; at < stream.size(); k = (k + 1) % sizes.size()) {
        const qsizetype n = std::min<qsizetype>(sizes[k], stream.size() - at);
        o.values += d.feed(stream.sliced(at, n));
        at += n;
        NUVRA_FUZZ_CHECK(d.buffered() <= bound);
    }
    // Invalid UTF-8 ends the stream when it arrives, complete values around it or not;
    // only a character cut short at the very end waits.
    if (!nuvra::fuzz::valid_utf8(stream, true))
        NUVRA_FUZZ_CHECK(d.failed());
    o.values += d.feed(kFlush);
    NUVRA_FUZZ_CHECK(d.buffered() <= bound);
    o.failed = d.failed();
    o.buffered = d.buffered();
    return o;
}

bool all_finite(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Double:
        return std::isfinite(v.toDouble());
    case QJsonValue::Array:
        for (const QJsonValue& e : v.toArray())
            if (!all_finite(e))
                return false;
        return true;
    case QJsonValue::Object: {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            if (!all_finite(it.value()))
                return false;
        return true;
    }
    default:
        return true;
    }
}

bool is_scalar_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.';
}

// RFC 8259's number, by hand.
bool rfc_number(QByteArrayView t) {
    qsizetype i = 0;
    const auto digits = [&] {
        const qsizetype from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-')
        ++i;
    if (i < t.size() && t[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits())
            return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == t.size();
}

// Every run of scalar bytes outside strings that is no literal is a number of the grammar.
bool numbers_follow_the_grammar(QByteArrayView s) {
    bool in_string = false;
    for (qsizetype i = 0; i < s.size();) {
        const char c = s[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++i;
            continue;
        }
        if (!is_scalar_byte(c)) {
            ++i;
            continue;
        }
        const qsizetype from = i;
        while (i < s.size() && is_scalar_byte(s[i]))
            ++i;
        const QByteArrayView run = s.sliced(from, i - from);
        if (run != "true" && run != "false" && run != "null" && !rfc_number(run))
            return false;
    }
    return true;
}

// What the UTF-8 form is meant to make of a value: lone surrogates become U+FFFD. The
// Ascii form keeps them, as escapes.
QJsonValue as_written_utf8(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::String:
        return nuvra::fuzz::without_lone_surrogates(v.toString());
    case QJsonValue::Array: {
        QJsonArray a;
        for (const QJsonValue& e : v.toArray())
            a.append(as_written_utf8(e));
        return a;
    }
    case QJsonValue::Object: {
        const QJsonObject o = v.toObject();
        QJsonObject out;
        for (auto it = o.begin(); it != o.end(); ++it)
            out.insert(nuvra::fuzz::without_lone_surrogates(it.key()), as_written_utf8(it.value()));
        return out;
    }
    default:
        return v;
    }
}

// Numbers are written as doubles, so an integer above 2^53 comes back rounded; and Qt's
// own container comparison tells an integer from an equal double. Compare as doubles.
bool same(const QJsonValue& a, const QJsonValue& b) {
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case QJsonValue::Double:
        return a.toDouble() == b.toDouble();
    case QJsonValue::Array: {
        const QJsonArray x = a.toArray(), y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i]))
                return false;
        return true;
    }
    case QJsonValue::Object: {
        // Matched by walking, not by QJsonObject::value(): Qt 6.4's lookup missed a key
        // that mixed a character above U+FFFF with U+FFFD, found by this target.
        const QJsonObject x = a.toObject(), y = b.toObject();
        if (x.size() != y.size())
            return false;
        QMap<QString, QJsonValue> by_key;
        for (auto it = y.begin(); it != y.end(); ++it)
            by_key.insert(it.key(), it.value());
        for (auto it = x.begin(); it != x.end(); ++it) {
            const auto found = by_key.constFind(it.key());
            if (found == by_key.cend() || !same(it.value(), *found))
                return false;
        }
        return true;
    }
    default:
        return a == b;
    }
}

void check_round_trip(const QJsonValue& v) {
    if (!all_finite(v))
        return; // written as null by design
    for (auto form : {nuvra::connection::Form::Utf8, nuvra::connection::Form::Ascii}) {
        const QJsonValue expected = form == nuvra::connection::Form::Utf8 ? as_written_utf8(v) : v;
        const QByteArray bytes = nuvra::connection::write_value(v, form);
        QJsonValue back;
        QString error;
        NUVRA_FUZZ_CHECK(nuvra::connection::parse_one(bytes, &back, &error));
        NUVRA_FUZZ_CHECK(same(back, expected));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= std::size_t(StreamDecoder::kMaxBuffer / 2))
        return 0;
    const auto input = nuvra::fuzz::chunked_input(data, size);
    if (!input)
        return 0;
    const auto& [selector, sizes, stream] = *input;

    // With a bound the stream cannot reach, both ways must agree exactly.
    const qsizetype big = StreamDecoder::kMaxBuffer;
    const Outcome whole = decode_whole(stream, big);
    const Outcome chunked = decode_chunked(stream, sizes, big);
    NUVRA_FUZZ_CHECK(chunked.values == whole.values);
    NUVRA_FUZZ_CHECK(chunked.failed == whole.failed);
    NUVRA_FUZZ_CHECK(chunked.buffered == whole.buffered);

    // A stream decoded to its end was valid UTF-8 throughout, and its numbers valid.
    if (!whole.failed && whole.buffered == 0) {
        NUVRA_FUZZ_CHECK(nuvra::fuzz::valid_utf8(stream));
        NUVRA_FUZZ_CHECK(numbers_follow_the_grammar(stream));
    }

    // A small bound may end the stream early, but never changes what came before.
    const qsizetype small = qsizetype(selector) * selector * 4 + 1;
    const Outcome bounded = decode_chunked(stream, sizes, small);
    NUVRA_FUZZ_CHECK(bounded.values.size() <= whole.values.size());
    NUVRA_FUZZ_CHECK(bounded.values == whole.values.first(bounded.values.size()));
    if (whole.failed)
        NUVRA_FUZZ_CHECK(bounded.failed);
    if (!bounded.failed) {
        NUVRA_FUZZ_CHECK(bounded.values.size() == whole.values.size());
        NUVRA_FUZZ_CHECK(bounded.buffered == whole.buffered);
    }

    for (const QJsonValue& v : whole.values)
        check_round_trip(v);
    return 0;
}
