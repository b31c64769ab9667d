/*
 * Decides how the start of a chat line reads, one code point at a time. Blank code points come
 * from Qt's and ICU's character properties. Slashes, backslashes and the word "msg" match either
 * by exact code point or by equal ICU confusable skeletons. Each thread lazily opens its own spoof
 * checker; if it cannot, or a skeleton fails, the text stands as its own skeleton, so matching
 * falls back to exact comparison.
 */
#include "server/command_check.h"

#include <QChar>
#include <memory>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

namespace nuvra::server {

namespace {

constexpr char32_t kBrailleBlank = 0x2800;
constexpr char32_t kIdeographicComma = 0x3001;
constexpr char32_t kShortSolidusOverlay = 0x0337;
constexpr char32_t kLongSolidusOverlay = 0x0338;

struct SpoofCloser {
    void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// One checker per thread: ICU's checker may be shared only for reading, and each thread
// that checks lines opens its own once.
const USpoofChecker* checker() {
    // The lambda runs once per thread; a failed open stores null, which skeleton() takes as "no
    // checker".
    thread_local const std::unique_ptr<USpoofChecker, SpoofCloser> one = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* opened = uspoof_open(&status);
        return std::unique_ptr<USpoofChecker, SpoofCloser>(U_SUCCESS(status) ? opened : nullptr);
    }();
    return one.get();
}

QString skeleton(const QString& text) {
    const USpoofChecker* spoof = checker();
    // Without a checker the text is returned as is, so skeleton_of(c) == "/" holds only for '/'
    // itself.
    if (!spoof)
        return text;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out;
    uspoof_getSkeletonUnicodeString(
        spoof, 0,
        icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size())), out,
        &status);
    if (U_FAILURE(status))
        return text;
    return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

QString skeleton_of(char32_t c) {
    return skeleton(QString::fromUcs4(&c, 1));
}

} // namespace

bool renders_blank(char32_t c) {
    return QChar::isSpace(c) || QChar::category(c) == QChar::Other_Format ||
           u_hasBinaryProperty(UChar32(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
           u_isUWhiteSpace(UChar32(c)) || c == kBrailleBlank;
}

QStringView skip_blank(QStringView text) {
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype next = i;
        char32_t c = text[next++].unicode();
        // A surrogate pair is read as one code point, so a blank outside the basic plane is
        // skipped whole, and `i` moves past it only once it is known to render blank.
        if (QChar::isHighSurrogate(c) && next < text.size() && text[next].isLowSurrogate())
            c = QChar::surrogateToUcs4(char16_t(c), text[next++].unicode());
        if (!renders_blank(c))
            break;
        i = next;
    }
    return text.sliced(i);
}

bool is_typed_slash(char32_t c) {
    return c == u'/' || c == 0xFF0F || c == 0x2215 || c == 0x2044;
}

bool looks_like_slash(char32_t c) {
    return is_typed_slash(c) || c == kShortSolidusOverlay || c == kLongSolidusOverlay ||
           skeleton_of(c) == u"/";
}

bool looks_like_backslash(char32_t c) {
    return c == u'\\' || c == kIdeographicComma || skeleton_of(c) == u"\\";
}

bool reads_as_msg(QStringView word) {
    QString kept;
    for (qsizetype i = 0; i < word.size();) {
        const QStringView rest = skip_blank(word.sliced(i));
        if (rest.size() < word.size() - i) {
            i = word.size() - rest.size();
            continue;
        }
        kept += word[i++];
    }
    const QString folded = kept.normalized(QString::NormalizationForm_KC).toCaseFolded();
    if (folded == u"msg")
        return true;
    // Built once, on the first call; the capital form has a skeleton of its own, so capitals are
    // compared with it.
    static const QString small = skeleton(QStringLiteral("msg"));
    static const QString capital = skeleton(QStringLiteral("MSG"));
    return skeleton(folded) == small || skeleton(kept.toUpper()) == capital;
}

void load_command_check() {
    // Each call opens this thread's checker and touches the tables its function uses; the results
    // are not needed.
    looks_like_slash(u'x');
    looks_like_backslash(u'x');
    reads_as_msg(u"\u200bmsg");
    skip_blank(u"\u3164x");
}

} // namespace nuvra::server
