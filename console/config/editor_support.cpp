/*
 * Backs the editors' shared helpers: one static writer that forwards to WriteValue, the
 * save-failure message, and the resolving of library paths against the server root.
 */
#include "console/config/editor_support.h"

#include <system_error>

namespace korva::console::config {

namespace {

class FileWriter final : public ProfileWriter {
  public:
    bool Write(const std::string& file, std::string_view section, std::string_view key,
               std::string_view value) override {
        return WriteValue(file, section, key, value);
    }
};

}  // namespace

ProfileWriter& FileProfileWriter() {
    static FileWriter writer;
    return writer;
}

void ReportWriteFailure(ConsoleUi& ui, const std::string& file, int error,
                        const std::string& caption) {
    ui.ShowConsoleMessage(
        "无法保存设置到 " + file + "：\r\n" + std::generic_category().message(error), caption,
        kErrorBox);
}

std::string ResolveLibraryPath(const ServerRoot& root, const std::string& path) {
    // Leading "./" pairs are stripped while more than two characters remain. With root dir
    // "/srv/k", "././p/a.so" becomes "/srv/k/p/a.so". An empty or absolute path is returned as
    // given.
    if (path.empty() || path.front() == '/') return path;
    std::string p = path;
    while (p.size() > 2 && p.compare(0, 2, "./") == 0) p.erase(0, 2);
    return root.dir + "/" + p;
}

}  // namespace korva::console::config
