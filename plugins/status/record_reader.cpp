// korva_status_record: prints the status record as a reader in another
// process sees it ($KORVA_STATUS_SHM or the name given as argument).
// Exit status 1 when there is no record.
#include <cstdio>
#include <string>

#include "platform/shm.h"

int main(int argc, char** argv) {
    std::string name = argc > 1 ? argv[1] : korva::platform::StatusRecordName();
    auto text = korva::platform::ReadSharedText(name);
    if (!text) {
        std::fprintf(stderr, "no status record at %s\n", name.c_str());
        return 1;
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
