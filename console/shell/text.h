// Conversions between the console's texts (configuration values, file names,
// fixed messages: the system ANSI code page) and Qt's strings. Any thread.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "platform/codepage.h"

namespace korva::console::shell {

// A malformed byte from a damaged file shows as U+FFFD, never as garbage.
inline QString ToQt(std::string_view ansi) {
    const std::string utf8 = korva::platform::AnsiToUtf8(ansi);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}
inline std::string FromQt(const QString& s) {
    return korva::platform::Utf8ToAnsi(s.toUtf8().toStdString());
}

// Fixed messages spell a line break "\r\n"; widgets want "\n" alone.
inline QString DisplayText(std::string_view s) {
    QString q = ToQt(s);
    q.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return q;
}

// A caption with "&" mnemonics as Qt shows it on a button, for a label that
// quotes a button: "完成(&F)" reads "完成(F)", "&&" reads "&".
inline QString ShownMnemonics(const QString& caption) {
    QString out;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption[i] == QLatin1Char('&') && i + 1 < caption.size()) ++i;
        out += caption[i];
    }
    return out;
}

}  // namespace korva::console::shell
