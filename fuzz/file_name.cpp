// safe_file_name on any text: never empty, within the length, stable when applied again,
// NFC, and free of separators, characters file systems refuse, controls and invisible
// formatting, with no dot or space at either end. is_program_file and size_text hold too.
//
// Input: byte 0 picks how the rest becomes text: UTF-16 units (little-endian pairs, lone
// surrogates possible), Latin-1, or UTF-8.
#include "connection/file_name.h"

#include "fuzz/fuzz_support.h"

#include <QString>
#include <cstdint>
#include <cstring>

using namespace nuvra::connection;

namespace {

QString text_from(const std::uint8_t* data, std::size_t size) {
    const auto* rest = reinterpret_cast<const char*>(data + 1);
    const qsizetype n = qsizetype(size - 1);
    switch (data[0] % 3) {
    case 0: {
        QString s;
        for (qsizetype i = 0; i + 1 < n; i += 2)
            s.append(QChar(char16_t(std::uint8_t(rest[i]) | std::uint8_t(rest[i + 1]) << 8)));
        return s;
    }
    case 1:
        return QString::fromLatin1(rest, n);
    default:
        return QString::fromUtf8(rest, n);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const QString offered = text_from(data, size);
    const QString safe = safe_file_name(offered);
    NUVRA_FUZZ_CHECK(!safe.isEmpty());
    NUVRA_FUZZ_CHECK(safe.toUtf8().size() <= kMaxFileNameBytes);
    NUVRA_FUZZ_CHECK(safe_file_name(safe) == safe);
    NUVRA_FUZZ_CHECK(safe.normalized(QString::NormalizationForm_C) == safe);
    NUVRA_FUZZ_CHECK(safe.front() != u'.' && !safe.front().isSpace());
    NUVRA_FUZZ_CHECK(safe.back() != u'.' && !safe.back().isSpace());
    for (const char32_t c : safe.toUcs4()) {
        NUVRA_FUZZ_CHECK(c >= 0x20 && !std::strchr("/\\\\<>:\"|?*", int(c < 0x80 ? c : 'a')));
        const auto category = QChar::category(c);
        NUVRA_FUZZ_CHECK(category != QChar::Other_Control && category != QChar::Other_Format &&
                         category != QChar::Other_Surrogate);
    }
    NUVRA_FUZZ_CHECK(is_program_file(offered) == is_program_file(safe));

    if (size >= 9) {
        qint64 bytes = 0;
        std::memcpy(&bytes, data + 1, sizeof bytes);
        const QString text = size_text(bytes);
        NUVRA_FUZZ_CHECK(text.endsWith(u" B") || text.endsWith(u" KB") || text.endsWith(u" MB") ||
                         text.endsWith(u" GB"));
    }
    return 0;
}
