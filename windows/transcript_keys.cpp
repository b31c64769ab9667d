/*
 * Wires a window's keys to its transcript and decides which keys scroll it.
 * add_transcript_shortcuts parents every QShortcut to the window, so they fire whichever child has
 * focus and live as long as the window. It also routes the search bar's signals to the view.
 * scroll_transcript moves the view's scroll bar for four key combinations. claim_scroll_key
 * accepts the same four, so an editor does not take them as its own cursor keys.
 */
#include "windows/transcript_keys.h"

#include "windows/message_editor.h"
#include "windows/search_bar.h"
#include "windows/transcript_view.h"

#include <QKeyEvent>
#include <QScrollBar>
#include <QShortcut>

namespace nuvra::windows {

void add_transcript_shortcuts(QWidget& window, TranscriptView& view, SearchBar& search,
                              MessageEditor& editor) {
    QObject::connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), &window),
                     &QShortcut::activated, &search, &SearchBar::open);
    QObject::connect(&search, &SearchBar::search_requested, &view,
                     [&view, &search](const QString& text) {
                         // An empty search ends the search, which restores the earlier reading
                         // position; the bar is then told of 0 matches without searching.
                         if (text.isEmpty())
                             view.end_search();
                         search.show_matches(text.isEmpty() ? 0 : view.search(text));
                     });
    QObject::connect(&search, &SearchBar::older_requested, &view,
                     &TranscriptView::select_older_match);
    QObject::connect(&search, &SearchBar::newer_requested, &view,
                     &TranscriptView::select_newer_match);
    // Closing the bar clears the highlights and gives the keyboard back to the editor.
    QObject::connect(&search, &SearchBar::closed, &view, [&view, &editor] {
        view.end_search();
        editor.setFocus(Qt::OtherFocusReason);
    });

    // Each zoom shortcut is parented to the window, so no explicit cleanup is needed.
    const auto zoom_key = [&](QKeyCombination key, void (TranscriptView::*zoom)()) {
        QObject::connect(new QShortcut(QKeySequence(key), &window), &QShortcut::activated, &view,
                         zoom);
    };
    zoom_key(Qt::CTRL | Qt::Key_Plus, &TranscriptView::zoom_in);
    // Both plus and equals zoom in, because plus often shares a key with equals.
    zoom_key(Qt::CTRL | Qt::Key_Equal, &TranscriptView::zoom_in);
    zoom_key(Qt::CTRL | Qt::Key_Minus, &TranscriptView::zoom_out);
    zoom_key(Qt::CTRL | Qt::Key_0, &TranscriptView::reset_zoom);
}

bool scroll_transcript(TranscriptView& view, const QKeyEvent& key) {
    QScrollBar* bar = view.verticalScrollBar();
    // The keypad flag is masked off, so Home, End and the page keys on the keypad count the same
    // as the main ones.
    const Qt::KeyboardModifiers mods = key.modifiers() & ~Qt::KeypadModifier;
    // Only the exact modifier set matches: for example, Shift+Page Up returns false and is left to
    // the caller.
    if (mods == Qt::ControlModifier && key.key() == Qt::Key_Home)
        bar->triggerAction(QAbstractSlider::SliderToMinimum);
    else if (mods == Qt::ControlModifier && key.key() == Qt::Key_End)
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
    else if (mods == Qt::NoModifier && key.key() == Qt::Key_PageUp)
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    else if (mods == Qt::NoModifier && key.key() == Qt::Key_PageDown)
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    else
        return false;
    return true;
}

bool claim_scroll_key(QEvent& event) {
    // The whole combination is compared with modifiers included, so Control+Shift+Home is not
    // claimed.
    const QKeySequence pressed(static_cast<QKeyEvent&>(event).keyCombination());
    if (pressed == QKeySequence(Qt::ControlModifier | Qt::Key_Home) ||
        pressed == QKeySequence(Qt::ControlModifier | Qt::Key_End) ||
        pressed == QKeySequence(Qt::Key_PageUp) || pressed == QKeySequence(Qt::Key_PageDown)) {
        event.accept();
        return true;
    }
    return false;
}

} // namespace nuvra::windows
