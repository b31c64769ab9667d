#pragma once

#include <QString>

namespace nuvra::server {

// What a chat line asks for, read from its text alone: to be said to everyone, to be
// said to one user, or a notice back to its sender that says how to write it.
struct ChatLine {
    enum class Kind { Public, Private, Notice };
    Kind kind = Kind::Public;
    QString text; // what is said; for a notice, the notice
    QString to;   // a private line's recipient, as typed
};

ChatLine read_chat_line(const QString& text);

} // namespace nuvra::server
