// korva-aspnet-setup: the "ASP.NET initialisation script" of this platform.
// Where Mono's System.Web 4.0 is installed, it records the framework in the
// server's registry file the way the .NET Framework 4 setup does on Windows,
// so that aspnet_loader forwards to aspnet_bridge:
//
//   HKLM\SOFTWARE\Microsoft\NET Framework Setup\NDP\v4\Full
//       Install = 1, InstallPath = <root>/Framework/v4.0.30319/, Version = 4.0.30319
//   HKLM\SOFTWARE\Microsoft\.NETFramework
//       InstallRoot = <root>/Framework/
//
// The install root is a directory of the server root (ASP.NET compiles pages
// under it), so nothing is written into system directories. Where System.Web
// 4.0 is missing, nothing is written and the loader keeps describing the
// framework as missing.
//
//   korva-aspnet-setup [--root DIR] [--quiet]
// The root defaults to the program's own directory; the registry file is
// $KORVA_REGISTRY, else <root>/Config/Registry.ini.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/paths.h"
#include "platform/registry.h"

namespace fs = std::filesystem;
namespace reg = korva::platform::registry;

namespace {

constexpr char kRuntimeVersion[] = "v4.0.30319";
// System.Web 4.0 in Mono's global assembly cache.
constexpr char kSystemWeb[] = "lib/mono/gac/System.Web/4.0.0.0__b03f5f7f11d50a3a/System.Web.dll";

std::vector<std::string> MonoPrefixes() {
    std::vector<std::string> prefixes;
#ifdef KORVA_MONO_PREFIX
    prefixes.push_back(KORVA_MONO_PREFIX);
#endif
    prefixes.push_back("/usr");
    prefixes.push_back("/usr/local");
    return prefixes;
}

std::string FindSystemWeb() {
    for (const std::string& prefix : MonoPrefixes()) {
        const fs::path candidate = fs::path(prefix) / kSystemWeb;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    std::string root = korva::platform::ExecutableDirectory();
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = argv[++i];
        } else if (std::strcmp(argv[i], "--quiet") == 0) {
            quiet = true;
        } else {
            std::fprintf(stderr, "usage: korva-aspnet-setup [--root DIR] [--quiet]\n");
            return 2;
        }
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(root, ec);
    if (ec || !fs::is_directory(absolute)) {
        std::fprintf(stderr, "korva-aspnet-setup: %s is not a directory\n", root.c_str());
        return 1;
    }
    root = absolute.lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();

    const std::string system_web = FindSystemWeb();
    if (system_web.empty()) {
        if (!quiet) {
            std::printf(
                "Mono's System.Web 4.0 is not installed: ASP.NET stays unavailable.\n"
                "Install mono-runtime, libmono-system-web4.0-cil, mono-mcs and mono-devel, "
                "then run this program again.\n");
        }
        return 0;
    }

    const char* env = std::getenv("KORVA_REGISTRY");
    const std::string file = env && *env ? std::string(env) : root + "/Config/Registry.ini";
    const std::string install_root = root + "/Framework/";
    const std::string install_path = install_root + kRuntimeVersion + "/";
    fs::create_directories(install_path, ec);
    if (ec) {
        std::fprintf(stderr, "korva-aspnet-setup: cannot create %s: %s\n", install_path.c_str(),
                     ec.message().c_str());
        return 1;
    }
    fs::create_directories(fs::path(file).parent_path(), ec);

    reg::Registry registry(file);
    const std::string setup =
        reg::KeyPath(reg::kLocalMachine, "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full");
    const std::string framework =
        reg::KeyPath(reg::kLocalMachine, "SOFTWARE\\Microsoft\\.NETFramework");
    const bool ok = registry.SetDword(setup, "Install", 1) &&
                    registry.SetText(setup, "InstallPath", install_path) &&
                    registry.SetText(setup, "Version", kRuntimeVersion + 1) &&
                    registry.SetText(framework, "InstallRoot", install_root);
    if (!ok) {
        std::fprintf(stderr, "korva-aspnet-setup: cannot write %s: %s\n", file.c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (!quiet) {
        std::printf("ASP.NET is set up: %s found, framework recorded in %s (install root %s).\n",
                    system_web.c_str(), file.c_str(), install_root.c_str());
    }
    return 0;
}
