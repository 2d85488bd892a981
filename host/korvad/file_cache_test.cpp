#include "host/korvad/file_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace korva::korvad {
namespace {

FileVersion Version(uint64_t size, int64_t modified = 1, uint64_t inode = 7) {
    FileVersion v;
    v.device = 1;
    v.inode = inode;
    v.size = size;
    v.modified_ns = modified;
    v.changed_ns = modified;
    return v;
}

TEST(SmallFileCache, AnEntryServesOnlyTheVersionItWasReadFrom) {
    SmallFileCache cache(1 << 20, 100);
    cache.Put("/a", Version(3), "abc");
    ASSERT_NE(cache.Find("/a", Version(3)), nullptr);
    EXPECT_EQ(*cache.Find("/a", Version(3)), "abc");
    // Edited, replaced by another file, or never seen.
    EXPECT_EQ(cache.Find("/a", Version(3, 2)), nullptr);
    EXPECT_EQ(cache.Find("/a", Version(3, 1, 8)), nullptr);
    EXPECT_EQ(cache.Find("/b", Version(3)), nullptr);
    // A newer read replaces the old one.
    cache.Put("/a", Version(4, 2), "abcd");
    EXPECT_EQ(cache.Find("/a", Version(3)), nullptr);
    EXPECT_EQ(*cache.Find("/a", Version(4, 2)), "abcd");
}

TEST(SmallFileCache, KeepsWithinItsBudgetAndRefusesWhatDoesNotFit) {
    SmallFileCache cache(100, 40);
    cache.Put("/big", Version(41), std::string(41, 'x'));  // larger than a file may be
    EXPECT_EQ(cache.Find("/big", Version(41)), nullptr);
    cache.Put("/short", Version(10), "abc");  // a read that came back short
    EXPECT_EQ(cache.Find("/short", Version(10)), nullptr);
    for (int i = 0; i < 10; ++i) cache.Put("/f" + std::to_string(i), Version(30), std::string(30, 'y'));
    EXPECT_LE(cache.bytes(), 100u);
    EXPECT_NE(cache.Find("/f9", Version(30)), nullptr);  // the newest is always kept
    // Content handed out stays valid whatever the cache does next.
    auto held = cache.Find("/f9", Version(30));
    for (int i = 10; i < 20; ++i) cache.Put("/f" + std::to_string(i), Version(30), std::string(30, 'z'));
    EXPECT_EQ(*held, std::string(30, 'y'));
}

}  // namespace
}  // namespace korva::korvad
