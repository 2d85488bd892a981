/*
 * Checks the order and form of the editor commands against a faked environment and a faked set of
 * installed programs.
 */
#include "console/shell/process_launcher.h"

#include <gtest/gtest.h>

#include <map>

namespace korva::console::shell {
namespace {

using Lines = std::vector<std::string>;

Lines Commands(std::map<std::string, std::string> env, std::vector<std::string> installed) {
    // Each call gets its own copy of the map, so operator[] on an unset variable inserts "" and
    // returns it without touching the caller's data.
    const auto getenv = [&](const char* name) { return env[name]; };
    // Installed programs resolve to /usr/bin/<name>; any other program resolves to "", as it would
    // if it were not installed.
    const auto find = [&](const std::string& program) {
        for (const auto& p : installed)
            if (p == program) return "/usr/bin/" + p;
        return std::string();
    };
    Lines out;
    for (const EditorCommand& c :
         TextEditorCommands("/srv/korva/Plugins/Rewrite.ini", getenv, find)) {
        std::string line = c.program;
        for (const auto& a : c.args) line += " " + a;
        out.push_back(line + (c.opener ? " [opener]" : ""));
    }
    return out;
}

TEST(TextEditorCommands, DesktopOpenerFirstThenTheEditorsInsideATerminal) {
    const std::string file = "/srv/korva/Plugins/Rewrite.ini";
    EXPECT_EQ(
        Commands({{"VISUAL", "vim -p"}, {"EDITOR", "nano"}}, {"xdg-open", "x-terminal-emulator"}),
        (Lines{"/usr/bin/xdg-open " + file + " [opener]",
               "/usr/bin/x-terminal-emulator -e vim -p " + file,
               "/usr/bin/x-terminal-emulator -e nano " + file}));
    // $TERMINAL is preferred; gnome-terminal takes its command after "--".
    EXPECT_EQ(
        Commands({{"EDITOR", "nano"}, {"TERMINAL", "gnome-terminal"}}, {"gnome-terminal", "xterm"}),
        (Lines{"/usr/bin/gnome-terminal -- nano " + file}));
    // A terminal editor without a terminal would run where nobody sees it.
    EXPECT_EQ(Commands({{"VISUAL", "vim"}}, {"xdg-open"}),
              (Lines{"/usr/bin/xdg-open " + file + " [opener]"}));
    // A $VISUAL of blanks trims to nothing, and no opener is installed, so the list is empty even
    // though xterm is found.
    EXPECT_TRUE(Commands({{"VISUAL", "  "}}, {"xterm"}).empty());
}

}  // namespace
}  // namespace korva::console::shell
