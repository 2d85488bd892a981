// Conversions between the console's configuration texts and Qt's strings.
// The system code page is UTF-8 here, so file texts convert as UTF-8. Any thread.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace korva::console::shell {

inline QString ToQt(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
inline std::string FromQt(const QString& s) { return s.toUtf8().toStdString(); }

// Fixed messages spell a line break "\r\n"; widgets want "\n" alone.
inline QString DisplayText(std::string_view s) {
    QString q = ToQt(s);
    q.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return q;
}

}  // namespace korva::console::shell
