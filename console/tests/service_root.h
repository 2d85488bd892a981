// A server root for tests against the real service: korvad and korva-sc at its
// top (the service runs the program beside the tool), one site on a free
// loopback port, and the service records kept inside the root. For the test's
// main thread.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "console/tests/temp_root.h"
#include "host/testing/korvad_harness.h"

namespace korva::console::testing {

// `extra` names more files of the built server root to copy to the same place.
inline void PrepareServiceRoot(const TempRoot& root, std::initializer_list<const char*> extra = {}) {
    namespace fs = std::filesystem;
    qputenv("KORVA_SERVICE_DIR", QByteArray::fromStdString(root.Path("services")));
    root.Write("Config/Korva.ini", "[Settings]\r\nWriteAccessLog=False\r\n");
    root.Write("Hosts/default.ini",
               ::korva::testing::SiteIni(
                   {.port = ::korva::testing::FreePort(), .doc_root = "WebRoot", .run_level = ""}));
    fs::create_directories(root.Path("WebRoot"));
    fs::create_directories(root.Path("Logs"));
    for (const char* file : {"korvad", "korva-sc"}) {
        fs::copy_file(std::string(KORVA_ROOT_OUT) + "/" + file, root.Path(file));
    }
    for (const char* file : extra) {
        fs::copy_file(std::string(KORVA_ROOT_OUT) + "/" + file, root.Path(file));
    }
}

// Whatever state the test left the service in, nothing of it outlives the test.
inline void KillService(const TempRoot& root) {
    QProcess::execute(QString::fromStdString(root.Path("korva-sc")), {"kill", "Korva"});
}

}  // namespace korva::console::testing
