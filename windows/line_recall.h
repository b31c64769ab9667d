#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace nuvra::windows {

// The lines sent in this run, newest last, for Up and Down to bring back, and the text
// that was being written when the walk through them began.
class LineRecall {
public:
    // Lines kept; the oldest goes first.
    static constexpr qsizetype kKept = 100;

    // What the editor is to show, and where its cursor goes.
    struct Shown {
        QString text;
        qsizetype cursor = 0;
    };

    // A line that was sent. Ends any walk.
    void add(const QString& line);
    // The line before the one shown, newest first; the editor's text and cursor are kept
    // as the draft when the walk begins here. Nothing at the oldest or with no lines.
    std::optional<Shown> older(const QString& text, qsizetype cursor);
    // The line after the one shown; past the newest the draft, as it was, and the walk
    // ends. Nothing when no walk is on.
    std::optional<Shown> newer();

    bool walking() const { return _at >= 0; }
    void stop() { _at = -1; }
    const QStringList& lines() const { return _lines; }

private:
    QStringList _lines;
    qsizetype _at = -1; // the line shown; _lines.size() while the draft is shown
    Shown _draft;
};

} // namespace nuvra::windows
