#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace nuvra::windows {

// A change a completion makes to a text: the characters from `from` up to `to` become
// `text`, and the cursor goes after it.
struct TextChange {
    qsizetype from = 0;
    qsizetype to = 0;
    QString text;
};

// Completes the word before a cursor to a user's name, and then steps round the other
// names that word fits, as Tab and Shift+Tab do in the editor.
class NameCompletion {
public:
    // The change that completes the word ending at cursor to the first of names (in their
    // order) beginning with it, compared without case, followed by one space; nothing when
    // no word ends there or no name fits. An "@" before the word stays; in Chinese text,
    // which has no spaces, the word is the shortest run of the last characters that fits.
    std::optional<TextChange> begin(const QString& text, qsizetype cursor,
                                    const QStringList& names);
    // After begin: the change that puts the next name (by = 1) or the previous one (-1)
    // where the last one was written, round and round.
    TextChange step(int by);

    bool active() const { return !_matches.isEmpty(); }
    void end() { _matches.clear(); }

private:
    QStringList _matches;
    qsizetype _index = 0;
    qsizetype _from = 0;
    qsizetype _written = 0;
};

} // namespace nuvra::windows
