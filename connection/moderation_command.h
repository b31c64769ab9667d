#pragma once

#include <QString>
#include <QStringView>
#include <QtGlobal>
#include <optional>
#include <variant>

namespace nuvra::connection {

// A moderator's action, as typed ("/kick name 10m reason") or as it travels.
struct ModerationAction {
    enum class Kind { Kick, Mute, Unban, Unmute, Delete };
    Kind kind = Kind::Kick;
    QString user;
    qint64 seconds = 0; // Kick and Mute
    QString reason;     // Kick; may be empty
    qint64 id = 0;      // Delete
};

// The longest a removal or a mute may last.
constexpr qint64 kMaxModerationSeconds = 30LL * 24 * 3600;

// "10s", "10m", "2h", "3d"; a bare number counts minutes. Nothing for anything else,
// zero, or more than kMaxModerationSeconds.
std::optional<qint64> read_duration(QStringView text);

// Nothing when the line is no moderation command (it does not start with one of
// "/kick", "/mute", "/unban", "/unmute", "/delete"); otherwise the action, or the usage
// text to show when the command is malformed.
std::optional<std::variant<ModerationAction, QString>> read_moderation_command(QStringView line);

// The command word of a kind, for the log and the notices.
QString moderation_word(ModerationAction::Kind kind);
std::optional<ModerationAction::Kind> moderation_kind(const QString& word);

} // namespace nuvra::connection
