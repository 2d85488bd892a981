// korva-sc: the service commands the console launches (in place of sc.exe and
// taskkill), over the service records of platform/service.
//
//   korva-sc start NAME   start the service detached; returns at once
//   korva-sc stop NAME    ask it to stop (SIGTERM); returns at once
//   korva-sc query NAME   print the state number (0 none, 1 stopped, 2 start
//                         pending, 3 stop pending, 4 running)
//   korva-sc kill NAME    end the service's recorded process at once
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/service.h"

namespace service = korva::platform::service;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: korva-sc start|stop|query|kill NAME\n");
        return 2;
    }
    const std::string command = argv[1];
    const std::string name = argv[2];
    if (command == "query") {
        std::printf("%d\n", static_cast<int>(service::QueryState(name)));
        return 0;
    }
    bool (*operation)(const std::string&, std::string*) = nullptr;
    if (command == "start") operation = &service::Start;
    if (command == "stop") operation = &service::Stop;
    if (command == "kill") operation = &service::Kill;
    if (!operation) {
        std::fprintf(stderr, "korva-sc: unknown command %s\n", command.c_str());
        return 2;
    }
    std::string error;
    if (!operation(name, &error)) {
        std::fprintf(stderr, "korva-sc %s %s: %s\n", command.c_str(), name.c_str(), error.c_str());
        return 1;
    }
    return 0;
}
