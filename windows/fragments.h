#pragma once

#include "connection/protocol.h"

#include <QJsonValue>
#include <QSize>
#include <QString>
#include <QStringView>
#include <QUrl>
#include <optional>

// The transcript's HTML fragments, and the text forms every window shows outside values in.
namespace nuvra::windows {

// A member shown in the transcript is cut after this many characters (code points).
inline constexpr qsizetype kShownChars = 16'384;
// Past these, what the transcript shows of a member drops the rest: combining marks on
// one character (a column of them paints over the lines above), and line breaks in a row
// (each is a line of height).
inline constexpr int kMaxMarksPerCharacter = 8;
inline constexpr int kMaxLineBreaksInARow = 20;

// The zero-width space with_breaks inserts; a copy from the transcript takes it out again.
inline constexpr char16_t kZeroWidthSpace = 0x200B;

// The one walk over code points: the code point that starts at i, with i moved past it
// (past a whole surrogate pair, never into one; a lone surrogate stands for itself).
char32_t read_code_point(QStringView text, qsizetype& i);

// Where the code point that starts at i ends.
qsizetype next_code_point(QStringView text, qsizetype i);

// How many UTF-16 units the first `points` code points of text take (all of it if fewer).
qsizetype code_point_prefix(QStringView text, qsizetype points);

// A member's value as shown to the user: a string as itself, any other value as its
// compact JSON text.
using connection::protocol::text_form;

// Outside text made safe for a rich-text fragment: markup characters escaped, line
// breaks as <br>.
QString escape_html(const QString& text);

// Peer text without the bidirectional embeddings, overrides and isolates (U+202A..U+202E,
// U+2066..U+2069), which would reorder what follows them. For every place peer text is
// shown on its own: the user list, notifications.
QString without_bidi_controls(const QString& text);

// Peer text shown beside text of this program's own (a user list row after "🟢 "), as
// the transcript shows it: without the bidirectional controls, and isolated (U+200E U+2068
// ... U+2069) when it holds right-to-left characters, so that it cannot reorder what is
// beside it.
QString isolated(const QString& text);

// Text as the transcript shows it: past kShownChars code points cut, and also the combining
// marks past kMaxMarksPerCharacter on one character and the line breaks past
// kMaxLineBreaksInARow in a row (only white space between them), with "…" and how many
// were cut at the end. The bidirectional controls are dropped too; text that holds
// right-to-left characters is then isolated (U+200E U+2068 ... U+2069), so it cannot
// reorder the fragment around it. A surrogate pair is never split.
QString shown_text(const QString& text);

// Transcript HTML with a zero-width space (U+200B) inserted into every run of more than a
// few dozen characters that offers no line break, outside tags and entities, so laying out
// a long unbroken run costs no more than laying out words.
QString with_breaks(const QString& html);

// The transcript's fragments; every argument is cut, escaped and given breaks here; the
// content's web addresses become links.
QString public_line(const QString& sender, const QString& timestamp, const QString& content);
QString private_line(const QString& sender, const QString& timestamp, const QString& content);
QString notice(const QString& content);
// The tag after the time of a private line kept while the user was offline.
inline const QString kOfflineTag = QStringLiteral("📬 离线消息");
// A private line kept for the user while they were offline: the private line with
// kOfflineTag after its time.
QString offline_private_line(const QString& sender, const QString& timestamp,
                             const QString& content);
// A private line the user sent: "🔒 {sender} → {to}" in the bold part.
QString private_line(const QString& sender, const QString& timestamp, const QString& content,
                     const QString& to);

// A line's fragment, of whichever kind it is: public, private, sent privately, kept offline.
// `body`: HTML of the transcript's own (a file's) in place of the content.
QString line_fragment(const connection::protocol::ChatLine& line,
                      const std::optional<QString>& body = std::nullopt);

// A file's name as every window shows it and offers it to be saved as: one line, no path,
// nothing that reorders or hides what follows it.
QString shown_file_name(const QString& name);

// The scheme of the names the transcript gives its own images and actions; a peer's text
// never becomes one (only web addresses become links).
inline const QString kFileScheme = QStringLiteral("nuvra-file");
// The size a picture's preview is shown at: within 240 x 240, its aspect kept.
QSize shown_picture_size(int width, int height);
// The body of a file's line: a picture as its preview (the image named preview_url(id) at
// shown_picture_size, a link to view it), another file as the card "📄 name · size" with
// "下载" (a link to fetch it).
QString file_body(const connection::protocol::FileMember& file);
QUrl preview_url(const QString& file_id);
// What a link of the transcript's own asks for, and of which file.
enum class FileAction { View, Download };
QUrl file_action_url(FileAction action, const QString& file_id);
struct FileLink {
    FileAction action;
    QString file_id;
};
std::optional<FileLink> read_file_action(const QString& href);

} // namespace nuvra::windows
