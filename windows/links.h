#pragma once

#include <QString>

class QTextEdit;
class QUrl;

namespace nuvra::windows {

// Whether a link may be handed to the browser: a web page (http or https) with a host and
// no user information, never a local file or another program's scheme.
bool may_open(const QUrl& url);

// Opens url in the default browser when may_open allows it; returns whether it did.
bool open_link(const QUrl& url);

// Outside text as transcript HTML: markup characters escaped, line breaks as <br>, and
// every http:// or https:// URL that may_open allows as a link (its text and href escaped,
// trailing punctuation left outside, letters of any script inside), and an address that
// starts with "www." as an https link. Nothing else ever becomes markup: a URL with user
// information stays text.
QString linkify_html(const QString& text);

// A left click on a link in this read-only view opens it through open_link; a press that
// turns into a drag selects as before. The view itself never opens anything. Call it after
// setReadOnly, which resets the interaction flags.
void make_links_clickable(QTextEdit* view);

} // namespace nuvra::windows
