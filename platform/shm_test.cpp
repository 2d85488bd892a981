/*
 * Checks SharedMemory and ReadSharedText against real POSIX shared memory objects. The tests cover
 * creation mode and size under a strict umask, replacement of a stale object, a reader seeing the
 * writer's bytes, and unlinking only by the object's own creator. They also cover refusal of
 * unmappable input, unterminated text, reading from a second process and the status record name
 * override. Helpers open objects directly with shm_open, so existence and mode are checked
 * independently of the class under test.
 */
#include "platform/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace korva::platform {
namespace {

// Names combine the pid and a per-process counter, such as "/korva-shm-test-4242-1", so tests in
// parallel processes do not share an object.
std::string UniqueName() {
    static int counter = 0;
    return "/korva-shm-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

bool Exists(const std::string& name) {
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Returns a zeroed stat when the object cannot be opened, after recording a test failure.
struct stat StatOf(const std::string& name) {
    struct stat st {};
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0) << name;
    if (fd >= 0) {
        fstat(fd, &st);
        close(fd);
    }
    return st;
}

TEST(SharedMemoryTest, CreateGivesZeroedRegionReadableByOthersWhateverTheUmask) {
    std::string name = UniqueName();
    // umask 077 would reduce 0644 to 0600 without Create's fchmod. It is restored right after
    // Create so that later code is unaffected.
    mode_t old = umask(077);
    SharedMemory region;
    bool created = region.Create(name, 4194304);
    umask(old);
    ASSERT_TRUE(created) << std::strerror(region.error());
    ASSERT_NE(region.data(), nullptr);
    EXPECT_EQ(region.size(), 4194304u);
    struct stat st = StatOf(name);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_size, 4194304);
    const unsigned char* p = static_cast<const unsigned char*>(region.data());
    // Index 4194303 is the last byte of the 4194304-byte region.
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[4194303], 0);
}

TEST(SharedMemoryTest, CreateReplacesAStaleRegion) {
    std::string name = UniqueName();
    // The stale object is sized 16, has mode 0600 and holds text, so every property that Create
    // must reset differs.
    int fd = shm_open(name.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 16), 0);
    ASSERT_EQ(write(fd, "stale", 5), 5);
    close(fd);

    SharedMemory region;
    ASSERT_TRUE(region.Create(name, 8192));
    EXPECT_EQ(static_cast<const char*>(region.data())[0], '\0');
    struct stat st = StatOf(name);
    EXPECT_EQ(st.st_size, 8192);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SharedMemoryTest, ReaderSeesWriterAndCloseUnlinks) {
    std::string name = UniqueName();
    SharedMemory writer;
    ASSERT_TRUE(writer.Create(name, 4096));
    // The 12 bytes copy the 11 characters and their terminator.
    std::memcpy(writer.data(), "1|2|3|4|5|6", 12);

    SharedMemory reader;
    ASSERT_TRUE(reader.OpenReadOnly(name));
    EXPECT_EQ(reader.size(), 4096u);
    EXPECT_STREQ(static_cast<const char*>(reader.data()), "1|2|3|4|5|6");
    EXPECT_EQ(ReadSharedText(name), "1|2|3|4|5|6");

    // Closing a reader leaves the name alone.
    reader.Close();
    EXPECT_TRUE(Exists(name));
    // Closing the creator unlinks the name, so a later open fails with ENOENT.
    writer.Close();
    EXPECT_FALSE(Exists(name));
    EXPECT_FALSE(reader.OpenReadOnly(name));
    EXPECT_EQ(reader.error(), ENOENT);
    EXPECT_EQ(ReadSharedText(name), std::nullopt);
}

TEST(SharedMemoryTest, OldWriterClosingLeavesItsSuccessorsRegion) {
    std::string name = UniqueName();
    SharedMemory old_writer, new_writer;
    ASSERT_TRUE(old_writer.Create(name, 4096));
    // The second Create unlinks the first object's name and creates a new object. old_writer keeps
    // its mapping, but its recorded inode no longer matches the name.
    ASSERT_TRUE(new_writer.Create(name, 4096));
    std::memcpy(new_writer.data(), "new", 4);
    // old_writer.Close finds another inode under the name and leaves it, so the new content is
    // still readable.
    old_writer.Close();
    EXPECT_EQ(ReadSharedText(name), "new");
    new_writer.Close();
    EXPECT_FALSE(Exists(name));
}

TEST(SharedMemoryTest, RefusesWhatCannotBeMapped) {
    SharedMemory region;
    // Size 0 and the empty name are refused with EINVAL before any system call; a name with an
    // inner slash fails in the system call with its own errno.
    EXPECT_FALSE(region.Create(UniqueName(), 0));
    EXPECT_EQ(region.error(), EINVAL);
    EXPECT_FALSE(region.Create("", 4096));
    EXPECT_FALSE(region.Create("/a/b", 4096));
    EXPECT_NE(region.error(), 0);
    EXPECT_EQ(region.data(), nullptr);

    // A region whose creator has not sized it yet holds nothing to read.
    std::string name = UniqueName();
    int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // The object exists with size 0, which OpenReadOnly refuses instead of mapping.
    EXPECT_FALSE(region.OpenReadOnly(name));
    EXPECT_EQ(ReadSharedText(name), std::nullopt);
    shm_unlink(name.c_str());
}

TEST(SharedMemoryTest, TextWithoutTerminatorStopsAtRegionEnd) {
    std::string name = UniqueName();
    SharedMemory writer;
    ASSERT_TRUE(writer.Create(name, 4096));
    // No byte is NUL, so the text runs to the end of the region: all 4096 bytes.
    std::memset(writer.data(), 'x', 4096);
    auto text = ReadSharedText(name);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), 4096u);
}

TEST(SharedMemoryTest, SecondProcessReadsTheRegion) {
    std::string name = UniqueName();
    SharedMemory writer;
    ASSERT_TRUE(writer.Create(name, 4194304));
    const char record[] = "3|1536|2048|512|0|4242";
    // sizeof includes the terminator, which is where ReadSharedText stops.
    std::memcpy(writer.data(), record, sizeof record);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child opens its own read-only mapping by name and exits with 0 only when it could write
    // the whole text to the pipe.
    if (child == 0) {
        close(fds[0]);
        auto text = ReadSharedText(name);
        int rc = 1;
        if (text && write(fds[1], text->data(), text->size()) == static_cast<ssize_t>(text->size()))
            rc = 0;
        _exit(rc);
    }
    // The parent closes its write end so that the read loop sees end of file once the child exits.
    close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(got, record);
}

TEST(SharedMemoryTest, StatusRecordNameHonoursOverride) {
    // Unset and empty both fall back to the default. A value with a leading slash is used as
    // given, and one without gets a slash prefixed.
    unsetenv("KORVA_STATUS_SHM");
    EXPECT_EQ(StatusRecordName(), "/KORVA_PERFORMANCE_STATUS_MONITOR_PLUGIN");
    setenv("KORVA_STATUS_SHM", "", 1);
    EXPECT_EQ(StatusRecordName(), "/KORVA_PERFORMANCE_STATUS_MONITOR_PLUGIN");
    setenv("KORVA_STATUS_SHM", "/korva-test-x", 1);
    EXPECT_EQ(StatusRecordName(), "/korva-test-x");
    setenv("KORVA_STATUS_SHM", "korva-test-y", 1);
    EXPECT_EQ(StatusRecordName(), "/korva-test-y");
    // Unset again so that later tests see the default.
    unsetenv("KORVA_STATUS_SHM");
}

}  // namespace
}  // namespace korva::platform
