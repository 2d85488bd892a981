// Small pieces the configuration editors share: the message for a save that
// did not reach the disk, the writes whose failure an editor reports, and how
// a library path from Korva.ini is found. UI thread only.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "console/config/config_model.h"
#include "console/config/console_io.h"

namespace korva::console::config {

// Writes of one save; remembers the first failure and its reason.
class WriteBatch {
  public:
    explicit WriteBatch(std::string file) : file_(std::move(file)) {}

    void Value(std::string_view section, std::string_view key, std::string_view value) {
        Note(WriteValue(file_, section, key, value));
    }
    void Key(std::string_view section, std::string_view key) {
        Note(DeleteKey(file_, section, key));
    }
    void Section(std::string_view section) { Note(DeleteSection(file_, section)); }

    bool ok() const { return error_ == 0; }
    int error() const { return error_; }
    const std::string& file() const { return file_; }

  private:
    void Note(bool written) {
        if (!written && error_ == 0) error_ = errno ? errno : EIO;
    }
    std::string file_;
    int error_ = 0;
};

// The profile write of the editors that check each write's result, so that a
// test can make one write of a sequence fail.
class ProfileWriter {
  public:
    virtual ~ProfileWriter() = default;
    // WriteValue: false (errno set) when the file could not be written.
    virtual bool Write(const std::string& file, std::string_view section, std::string_view key,
                       std::string_view value) = 0;
};

// The writer that goes to the files.
ProfileWriter& FileProfileWriter();

// Tells the administrator that `file` could not be saved, with the reason.
// Claiming success or restarting the server over a change that never reached
// the file would mislead the administrator, so editors stop here.
void ReportWriteFailure(ConsoleUi& ui, const std::string& file, int error,
                        const std::string& caption);

// A library path as [Plugins] holds it, resolved as the server resolves it: a
// relative path is taken from the server root.
std::string ResolveLibraryPath(const ServerRoot& root, const std::string& path);

}  // namespace korva::console::config
