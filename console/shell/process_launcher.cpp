/*
 * Runs programs for the console with all three standard streams sent to the null device. Launch
 * runs one command to its end before it returns, so commands issued in sequence cannot overlap.
 * OpenInTextEditor gets its candidates from TextEditorCommands, which reads the environment and
 * the executable search, and tries them in order. Terminal commands start detached, while the
 * desktop opener is watched briefly so that its exit status can say whether it found a program.
 */
#include "console/shell/process_launcher.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include "console/shell/text.h"

namespace korva::console::shell {

namespace {

// The result only says whether the program started; the program then keeps running on its own.
bool StartDetached(const QString& program, const QStringList& args) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

}  // namespace

bool QtProcessLauncher::Launch(const std::string& program, const std::vector<std::string>& args) {
    QStringList list;
    for (const auto& a : args) list << ToQt(a);
    // Launched side by side, "kill" of one restart could overtake the "start"
    // of the next and end the fresh server; run them one after another.
    QProcess process;
    process.setProgram(ToQt(program));
    process.setArguments(list);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    // Anything that starts counts as success, whatever its exit code and even if it had to be
    // killed. Waiting for the start, for the end and again after a kill can take up to three
    // timeouts, which is 15 seconds.
    if (!process.waitForStarted(kCommandTimeoutMs)) return false;
    if (!process.waitForFinished(kCommandTimeoutMs)) {
        process.kill();
        process.waitForFinished(kCommandTimeoutMs);
    }
    return true;
}

std::vector<EditorCommand> TextEditorCommands(
    const std::string& path, const std::function<std::string(const char*)>& getenv,
    const std::function<std::string(const std::string&)>& find) {
    std::vector<EditorCommand> out;
    if (const std::string opener = find("xdg-open"); !opener.empty()) {
        out.push_back({opener, {path}, true});
    }
    std::string terminal;
    // The first candidate that find resolves wins; an unset $TERMINAL reads as "" and is skipped.
    for (const std::string& candidate :
         {getenv("TERMINAL"), std::string("x-terminal-emulator"), std::string("gnome-terminal"),
          std::string("konsole"), std::string("xfce4-terminal"), std::string("xterm")}) {
        if (candidate.empty()) continue;
        terminal = find(candidate);
        if (!terminal.empty()) break;
    }
    if (terminal.empty()) return out;
    // gnome-terminal takes the command after "--"; the others after "-e".
    const bool dashDash = terminal.ends_with("/gnome-terminal");
    for (const char* variable : {"VISUAL", "EDITOR"}) {
        // splitCommand honours quotes, so "vim -p" gives the words vim and -p; an unset or blank
        // variable gives no words and so no command.
        const QStringList editor = QProcess::splitCommand(ToQt(getenv(variable)).trimmed());
        if (editor.isEmpty()) continue;
        EditorCommand c{terminal, {dashDash ? "--" : "-e"}, false};
        for (const QString& word : editor) c.args.push_back(FromQt(word));
        c.args.push_back(path);
        out.push_back(std::move(c));
    }
    return out;
}

bool QtProcessLauncher::OpenInTextEditor(const std::string& path) {
    const auto getenv = [](const char* name) { return FromQt(qEnvironmentVariable(name)); };
    const auto find = [](const std::string& program) {
        return FromQt(QStandardPaths::findExecutable(ToQt(program)));
    };
    for (const EditorCommand& c : TextEditorCommands(path, getenv, find)) {
        QStringList args;
        for (const auto& a : c.args) args << ToQt(a);
        if (!c.opener) {
            if (StartDetached(ToQt(c.program), args)) return true;
            continue;
        }
        // xdg-open ends at once with a status when it finds no program; one
        // that is still running has started something and is left to it.
        auto* process = new QProcess;
        process->setProgram(ToQt(c.program));
        process->setArguments(args);
        process->setStandardInputFile(QProcess::nullDevice());
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        // The process deletes itself once it has finished, so returning while it still runs leaves
        // nothing for this function to clean up.
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        process->start();
        // An opener that cannot start is deleted, and the next candidate is tried.
        if (!process->waitForStarted(kOpenerWaitMs)) {
            delete process;
            continue;
        }
        if (!process->waitForFinished(kOpenerWaitMs)) return true;
        const bool opened =
            process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
        if (opened) return true;
    }
    return false;
}

}  // namespace korva::console::shell
