// A throw-away server root for tests: Config, Hosts and Plugins under a fresh
// temporary directory, removed again at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace korva::console::testing {

// Owns one fresh directory made by mkdtemp, with Config, Hosts and Plugins inside; copying is
// deleted so only one object ever removes it.
class TempRoot {
  public:
    TempRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvadesk-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in the buffer it is given, so tmpl's own storage is passed
        // and dir_ copies the result.
        dir_ = mkdtemp(tmpl.data());
        for (const char* sub : {"Config", "Hosts", "Plugins"}) {
            std::filesystem::create_directories(std::filesystem::path(dir_) / sub);
        }
    }
    ~TempRoot() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(dir_, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& Dir() const { return dir_; }
    std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

    // The temporary stream closes at the end of the statement, so the bytes are on disk when Write
    // returns.
    void Write(const std::string& rel, const std::string& bytes) const {
        std::ofstream(Path(rel), std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string Read(const std::string& rel) const {
        std::ifstream in(Path(rel), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

  private:
    std::string dir_;
};

}  // namespace korva::console::testing
