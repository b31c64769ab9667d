/*
 * Keeps the sent lines in a list capped at kKept and walks back and forth through them, saving the
 * editor's text as a draft when a walk starts and giving it back after the newest line.
 */
#include "windows/line_recall.h"

namespace nuvra::windows {

void LineRecall::add(const QString& line) {
    if (_lines.size() == kKept)
        _lines.removeFirst();
    _lines << line;
    stop();
}

std::optional<LineRecall::Shown> LineRecall::older(const QString& text, qsizetype cursor) {
    if (!walking()) {
        if (_lines.isEmpty())
            return std::nullopt;
        _draft = {text, cursor};
        // Starting one past the newest means the decrement below shows the newest line first.
        _at = _lines.size();
    }
    if (_at == 0)
        return std::nullopt;
    --_at;
    return Shown{_lines[_at], _lines[_at].size()};
}

std::optional<LineRecall::Shown> LineRecall::newer() {
    if (!walking())
        return std::nullopt;
    if (++_at < _lines.size())
        return Shown{_lines[_at], _lines[_at].size()};
    stop();
    return _draft;
}

} // namespace nuvra::windows
