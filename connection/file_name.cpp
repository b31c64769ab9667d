/*
 * Turns a file name offered by a peer into one that can be shown and saved under. Invisible
 * characters go, line breaks become spaces, and only the last path component stays, trimmed of
 * edge dots and spaces. Characters some file systems refuse are replaced, a Windows device name
 * gets a prefix, and the length is capped in UTF-8 bytes with the extension kept. The cleaned name
 * then feeds the program-ending check and the search for a free path, where a taken name gets a
 * numbered suffix before its ending. size_text formats byte counts for display.
 */
#include "connection/file_name.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <array>

namespace nuvra::connection {

namespace {

// An ending longer than this is not treated as an extension when the name is capped, so the whole
// name is cut instead.
constexpr qsizetype kMaxExtensionChars = 16;
// The highest " (n)" suffix tried before the search for a free name gives up.
constexpr int kMaxSuffixNumber = 10'000;

// Characters that take no room on screen or reorder what follows: text built with them
// can show a name other than the one that is saved.
bool is_invisible(char32_t c) {
    // Category decides most cases. A lone surrogate reaches here as Other_Surrogate and is
    // dropped.
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format: // bidi embeddings, overrides and isolates, zero-width ones, BOM
    case QChar::Other_Surrogate:
        return true;
    default:
        break;
    }
    switch (c) {
    case 0x115F: // Hangul fillers, drawn as nothing
    case 0x1160:
    case 0x3164:
    case 0xFFA0:
    case 0x034F: // combining grapheme joiner
    case 0x2800: // braille blank
        return true;
    default:
        return false;
    }
}

// Tabs and every Unicode line or paragraph separator count here, so any of them can be turned into
// a plain space.
bool is_line_break(char32_t c) {
    return c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

bool is_refused_by_file_systems(QChar c) {
    return c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*';
}

// Dots and spaces are removed from both ends, so a name cannot hide as a dotfile or end in a dot
// or space.
bool is_edge_junk(QChar c) {
    return c == u'.' || c.isSpace();
}

QString without_invisible(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype start = i;
        char32_t c = text.at(i++).unicode();
        // A valid pair is judged as the one supplementary character it encodes, and is kept or
        // dropped as both units together.
        if (QChar::isHighSurrogate(c) && i < text.size() && text.at(i).isLowSurrogate())
            c = QChar::surrogateToUcs4(text.at(start), text.at(i++));
        // A line break becomes a space rather than vanishing, so words on two lines stay apart.
        if (is_line_break(c))
            out += u' ';
        else if (!is_invisible(c))
            out += QStringView(text).sliced(start, i - start);
    }
    return out;
}

// Returns an empty string when the text is nothing but dots and spaces.
QString trimmed_edges(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_edge_junk(text.at(begin)))
        ++begin;
    while (end > begin && is_edge_junk(text.at(end - 1)))
        --end;
    return text.sliced(begin, end - begin);
}

bool is_device_name(const QString& name) {
    // Windows takes the part before the first dot, trailing spaces dropped, as the device.
    QString stem = name.section(u'.', 0, 0);
    while (!stem.isEmpty() && stem.back().isSpace())
        stem.chop(1);
    stem = stem.toUpper();
    static const std::array<QString, 6> kWhole = {u"CON"_qs, u"PRN"_qs,    u"AUX"_qs,
                                                  u"NUL"_qs, u"CONIN$"_qs, u"CONOUT$"_qs};
    for (const QString& d : kWhole) {
        if (stem == d)
            return true;
    }
    // COM and LPT count only with one digit after them, superscript ¹²³ included. "COM1" is a
    // device; "COM10" and "COMX" are not.
    if (stem.size() == 4 && (stem.startsWith(u"COM") || stem.startsWith(u"LPT"))) {
        const QChar n = stem.at(3);
        return (n >= u'0' && n <= u'9') || n == u'¹' || n == u'²' || n == u'³';
    }
    return false;
}

// The first graphemes of text whose UTF-8 fits in `bytes`.
QString utf8_prefix(const QString& text, qsizetype bytes) {
    // Cutting only at grapheme boundaries keeps a base character together with its combining
    // marks, so no half-character is left at the end.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype used = 0;
    qsizetype kept = 0;
    // toNextBoundary returns -1 once the end is passed, which ends the loop.
    for (qsizetype next; (next = graphemes.toNextBoundary()) > 0;) {
        // The boundary finder has been seen to split a pair of an unassigned plane.
        if (next < text.size() && text.at(next).isLowSurrogate())
            continue;
        // Bytes are counted grapheme by grapheme. With 5 bytes allowed, "ab" followed by a 4-byte
        // emoji keeps only "ab", because 2 + 4 exceeds 5.
        used += QStringView(text).sliced(kept, next - kept).toUtf8().size();
        if (used > bytes)
            break;
        kept = next;
    }
    return text.first(kept);
}

QString capped(const QString& name) {
    if (name.toUtf8().size() <= kMaxFileNameBytes)
        return name;
    // A dot at position 0 starts no extension, so a name such as ".bashrc" is cut as a whole.
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString ext = dot > 0 ? name.sliced(dot) : QString();
    // The extension must have at least one character after its dot and at most kMaxExtensionChars
    // in all. Its bytes are reserved before the stem is cut, so a 250-byte name ending ".pdf"
    // keeps a 196-byte stem.
    if (ext.size() > 1 && ext.size() <= kMaxExtensionChars) {
        QString stem = utf8_prefix(name.first(dot), kMaxFileNameBytes - ext.toUtf8().size());
        while (!stem.isEmpty() && is_edge_junk(stem.back()))
            stem.chop(1);
        // A stem cut down to nothing yields an empty name, which safe_file_name replaces with the
        // fallback.
        return stem.isEmpty() ? QString() : stem + ext;
    }
    return trimmed_edges(utf8_prefix(name, kMaxFileNameBytes));
}

// Name and ending apart, the ending with its dot; a compressed archive keeps ".tar".
std::pair<QString, QString> split_ending(const QString& name) {
    // A dot at position 0 means a hidden-style name with no ending; it is returned whole.
    qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0)
        return {name, QString()};
    const qsizetype tar = name.lastIndexOf(u".tar.", -1, Qt::CaseInsensitive);
    // ".tar." counts only when no further dot follows it. "a.tar.gz" splits as "a" and ".tar.gz",
    // while "a.tar.gz.bak" splits at its last dot.
    if (tar > 0 && name.indexOf(u'.', tar + 5) < 0)
        dot = tar;
    return {name.first(dot), name.sliced(dot)};
}

bool is_taken(const QString& path) {
    const QFileInfo info(path);
    // exists() follows symbolic links, so a dangling link reports false there. isSymLink() still
    // counts it as taken.
    return info.exists() || info.isSymLink();
}

QString numbered(const QString& folder, const QString& safe, int n) {
    if (n == 1)
        return QDir(folder).filePath(safe);
    const auto [stem, ending] = split_ending(safe);
    // For example, "report.pdf" with n = 3 becomes "report (3).pdf", and "x.tar.gz" becomes "x
    // (3).tar.gz".
    return QDir(folder).filePath(QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(ending));
}

} // namespace

QString safe_file_name(const QString& offered) {
    // Invisible characters are removed before NFC normalisation, so they cannot sit between a
    // character and the mark it would combine with.
    QString name = without_invisible(offered).normalized(QString::NormalizationForm_C);
    const QStringList parts = name.replace(u'\\', u'/').split(u'/');
    name.clear();
    // Components are tried from the last one back, and the first that is non-empty after trimming
    // wins. "dir/.." yields "dir", because ".." trims to nothing.
    for (auto it = parts.crbegin(); it != parts.crend() && name.isEmpty(); ++it)
        name = trimmed_edges(*it);
    // Refused characters are replaced only after the component is chosen, since "\" and "/" have
    // already served as separators.
    for (QChar& c : name) {
        if (is_refused_by_file_systems(c))
            c = u'_';
    }
    if (is_device_name(name))
        name.prepend(u'_');
    // Capping comes last so the prefixed "_" and replacement characters count toward the byte
    // limit.
    name = capped(name);
    return name.isEmpty() ? QString::fromUtf16(kFallbackFileName) : name;
}

bool is_program_file(const QString& name) {
    static const QStringList kEndings = {
        // Windows programs, installers, scripts, shortcuts and control-panel items
        u"exe"_qs,
        u"com"_qs,
        u"scr"_qs,
        u"pif"_qs,
        u"cpl"_qs,
        u"msi"_qs,
        u"msp"_qs,
        u"mst"_qs,
        u"msc"_qs,
        u"bat"_qs,
        u"cmd"_qs,
        u"ps1"_qs,
        u"psm1"_qs,
        u"psd1"_qs,
        u"vbs"_qs,
        u"vbe"_qs,
        u"js"_qs,
        u"jse"_qs,
        u"mjs"_qs,
        u"wsf"_qs,
        u"wsh"_qs,
        u"ws"_qs,
        u"hta"_qs,
        u"lnk"_qs,
        u"url"_qs,
        u"scf"_qs,
        u"reg"_qs,
        u"inf"_qs,
        u"dll"_qs,
        u"sys"_qs,
        u"ocx"_qs,
        u"gadget"_qs,
        u"application"_qs,
        u"appref-ms"_qs,
        u"chm"_qs,
        u"library-ms"_qs,
        u"settingcontent-ms"_qs,
        u"appx"_qs,
        u"msix"_qs,
        u"appxbundle"_qs,
        u"msixbundle"_qs,
        // Office documents whose macros run
        u"docm"_qs,
        u"dotm"_qs,
        u"xlsm"_qs,
        u"xltm"_qs,
        u"xlam"_qs,
        u"pptm"_qs,
        u"potm"_qs,
        u"ppam"_qs,
        u"sldm"_qs,
        // Unix and desktop launchers, packages and interpreters' scripts
        u"sh"_qs,
        u"bash"_qs,
        u"zsh"_qs,
        u"csh"_qs,
        u"ksh"_qs,
        u"fish"_qs,
        u"run"_qs,
        u"bin"_qs,
        u"elf"_qs,
        u"out"_qs,
        u"so"_qs,
        u"ko"_qs,
        u"desktop"_qs,
        u"appimage"_qs,
        u"flatpak"_qs,
        u"flatpakref"_qs,
        u"snap"_qs,
        u"deb"_qs,
        u"rpm"_qs,
        u"apk"_qs,
        u"xapk"_qs,
        u"jar"_qs,
        u"jnlp"_qs,
        u"class"_qs,
        u"py"_qs,
        u"pyw"_qs,
        u"pyc"_qs,
        u"pyz"_qs,
        u"pl"_qs,
        u"pm"_qs,
        u"rb"_qs,
        u"php"_qs,
        u"lua"_qs,
        u"tcl"_qs,
        u"awk"_qs,
        // macOS bundles, scripts and installers
        u"app"_qs,
        u"command"_qs,
        u"tool"_qs,
        u"pkg"_qs,
        u"mpkg"_qs,
        u"dmg"_qs,
        u"scpt"_qs,
        u"applescript"_qs,
        u"workflow"_qs,
        u"action"_qs,
        // browser extensions
        u"xpi"_qs,
        u"crx"_qs,
    };
    // The ending is taken from the cleaned name, so a trailing dot, space or invisible character
    // cannot hide it. "setup.exe." becomes "setup.exe" and counts as a program.
    const QString safe = safe_file_name(name);
    const qsizetype dot = safe.lastIndexOf(u'.');
    // The dot must not be first; ".sh" alone has its leading dot trimmed to "sh" and has no
    // ending.
    return dot > 0 && kEndings.contains(safe.sliced(dot + 1), Qt::CaseInsensitive);
}

QString unused_path(const QString& folder, const QString& name) {
    const QString safe = safe_file_name(name);
    // Suffixes 1 to kMaxSuffixNumber - 1 are checked. When all are taken, the kMaxSuffixNumber
    // path is returned without a check.
    for (int n = 1; n < kMaxSuffixNumber; ++n) {
        const QString path = numbered(folder, safe, n);
        if (!is_taken(path))
            return path;
    }
    return numbered(folder, safe, kMaxSuffixNumber);
}

std::unique_ptr<QFile> create_unused_file(const QString& folder, const QString& name) {
    const QString safe = safe_file_name(name);
    for (int n = 1; n <= kMaxSuffixNumber; ++n) {
        const QString path = numbered(folder, safe, n);
        if (is_taken(path))
            continue;
        auto file = std::make_unique<QFile>(path);
        // NewOnly fails when the file already exists, so a name taken between is_taken() and
        // open() leads to the next number.
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return file;
        // If the path is still free after a failed open, the failure was not a clash. Trying other
        // numbers in the same folder would fail the same way.
        if (!is_taken(path))
            return nullptr; // not a name clash: the folder refuses
    }
    return nullptr;
}

QString size_text(qint64 bytes) {
    static constexpr std::array<const char*, 3> kUnits = {"KB", "MB", "GB"};
    // Anything under 1024, negatives included, is shown in bytes, with a negative count shown as
    // 0.
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(std::max<qint64>(bytes, 0));
    double value = double(bytes);
    size_t unit = 0;
    value /= 1024;
    // Rounded to one digit as shown, so 1023.96 KB is "1.0 MB", not "1024.0 KB".
    while (unit + 1 < kUnits.size() && value * 10 + 0.5 >= 1024 * 10) {
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(QString::number(value, 'f', 1), kUnits[unit]);
}

} // namespace nuvra::connection
