// How long korvadesk takes to fill its site and plugin tabs on a large server:
// a scratch server root with SITES site files and PLUGINS enabled plugins
// (copies of a real module), each list loaded ROUNDS times; prints the
// median and the slowest load in milliseconds.
//
//   console_lists_bench [SITES=2000] [PLUGINS=50] [ROUNDS=5]
//   [MODULE=<build>/root/Plugins/korva_status.so]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/config/plugin_manager.h"
#include "console/config/sites.h"

namespace {

using namespace korva::console;
namespace fs = std::filesystem;

// Counts the boxes a load shows; a healthy root shows none.
class CountingUi : public ConsoleUi {
  public:
    // Counts each message box and answers Ok. Prompts return nullopt and pickers return empty, so
    // any load that turns to the user gets a cancel.
    MessageResult ShowConsoleMessage(const std::string&, const std::string&,
                                     MessageStyle) override {
        ++boxes;
        return MessageResult::Ok;
    }
    std::optional<std::string> InputPrompt(const std::string&, const std::string&, bool) override {
        return std::nullopt;
    }
    std::string PickOpenFile(const std::string&, const std::string&, const std::string&,
                             const std::string&) override {
        return {};
    }
    std::string PickFolder(const std::string&, const std::string&) override { return {}; }
    // main requires this to be zero after all rounds.
    int boxes = 0;
};

// Reports itself restricted and ignores every service command, so no load can stop or start a
// service.
class NoService : public ServiceCommands {
  public:
    bool IsRestricted() const override { return true; }
    void ServiceStop() override {}
    void ServiceStart() override {}
    void OpenWaitWindow() override {}
    void CloseWaitWindow() override {}
};

// Runs load the given number of times and sorts the timings. The median is element size/2 (the
// third of 5 rounds) and the slowest is the last. rounds must be at least 1.
template <typename Fn>
void Measure(const char* what, int rounds, Fn load) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        load();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-16s median %8.1f ms   slowest %8.1f ms\n", what, ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int sites = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int plugins = argc > 2 ? std::atoi(argv[2]) : 50;
    const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
    const std::string module =
        argc > 4 ? argv[4] : std::string(KORVA_ROOT_OUT) + "/Plugins/korva_status.so";
    // Exit code 2 marks a missing module, apart from 1 for incomplete lists.
    if (!fs::exists(module)) {
        std::fprintf(stderr, "no module at %s (build korva_status first)\n", module.c_str());
        return 2;
    }

    // mkdtemp replaces the XXXXXX in place and creates the directory; data() gives writable
    // storage since C++17.
    std::string tmpl = (fs::temp_directory_path() / "korva-console-bench-XXXXXX").string();
    const std::string root = mkdtemp(tmpl.data());
    for (const char* d : {"Config", "Hosts", "Plugins"}) fs::create_directories(root + "/" + d);
    // Enabled names p0 to pN-1, and each key maps to a relative module path. For 2 plugins the
    // file reads "Enabled=p0,p1" followed by "p0=Plugins/plugin0.so" and "p1=Plugins/plugin1.so".
    std::string ini = "[Plugins]\r\nEnabled=";
    std::string keys;
    for (int i = 0; i < plugins; ++i) {
        // Distinct files, so that every plugin is really loaded and released.
        const std::string file = "Plugins/plugin" + std::to_string(i) + ".so";
        fs::copy_file(module, root + "/" + file);
        ini += (i ? "," : "") + ("p" + std::to_string(i));
        keys += "p" + std::to_string(i) + "=" + file + "\r\n";
    }
    std::ofstream(root + "/Config/Korva.ini", std::ios::binary) << ini << "\r\n" << keys;
    // bind_port cycles through 8000 to 8999 via i % 1000, so with 2000 sites each port belongs to
    // two sites.
    for (int i = 0; i < sites; ++i) {
        std::ofstream(root + "/Hosts/site" + std::to_string(i) + ".ini", std::ios::binary)
            << "[VirtualHost]\r\nauthority=site" << i << ".example\r\nbind_ip=0.0.0.0\r\n"
            << "bind_port=" << 8000 + i % 1000 << "\r\ndoc_root=/srv/site" << i
            << "\r\ndefault_pages=index.php,index.html\r\nrun_level=exec\r\nuse_ssl=0\r\n";
    }

    CountingUi ui;
    NoService service;
    // Both lists are built once and reloaded each round, so every round after the first measures a
    // reload of an already filled list.
    config::SiteList siteList(config::ServerRoot{root}, ui, service);
    config::PluginManager pluginManager(config::ServerRoot{root}, ui, service);
    std::printf("%d sites, %d plugins (%s), %d rounds\n", sites, plugins, module.c_str(), rounds);
    Measure("LoadSiteList", rounds, [&] { siteList.Load(); });
    Measure("LoadPluginList", rounds, [&] { pluginManager.Load(); });
    // Counts are checked after the last round; a site or plugin that failed to load leaves the
    // count short.
    const bool complete = siteList.Records().size() == static_cast<std::size_t>(sites) &&
                          pluginManager.Records().size() == static_cast<std::size_t>(plugins);
    // The scratch root is removed before the verdict, so a failing run leaves nothing behind.
    fs::remove_all(root);
    if (!complete || ui.boxes != 0) {
        std::fprintf(stderr, "lists incomplete (%d boxes)\n", ui.boxes);
        return 1;
    }
    return 0;
}
