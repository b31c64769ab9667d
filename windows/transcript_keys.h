#pragma once

class QEvent;
class QKeyEvent;
class QWidget;

namespace nuvra::windows {

class MessageEditor;
class SearchBar;
class TranscriptView;

// The keys of a window's transcript, whichever of its widgets has the focus: Control+F
// searches it, Control with plus, equals, minus or 0 zooms it.
void add_transcript_shortcuts(QWidget& window, TranscriptView& view, SearchBar& search,
                              MessageEditor& editor);
// Control+Home, Control+End, Page Up and Page Down scroll the transcript: whether the key
// was one of them.
bool scroll_transcript(TranscriptView& view, const QKeyEvent& key);
// A shortcut override for one of the scrolling keys, which an editor would take as its own
// cursor keys: whether it was taken.
bool claim_scroll_key(QEvent& event);

} // namespace nuvra::windows
