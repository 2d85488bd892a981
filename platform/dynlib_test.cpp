/*
 * Checks DynamicLibrary against the system math library: loading by bare name, typed lookup, a
 * missing symbol, moving ownership, closing, and the loader's reason for a failed load.
 */
#include "platform/dynlib.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

using korva::platform::DynamicLibrary;

TEST(DynamicLibraryTest, LoadsByBareNameAndFindsSymbols) {
    DynamicLibrary lib;
    ASSERT_TRUE(lib.Open("libm.so.6")) << lib.error();  // the normal search applies
    auto cosine = lib.Function<double (*)(double)>("cos");
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(lib.Symbol("no_such_symbol_here"), nullptr);

    // The moved-from object must end up closed, so that its destructor does not unload the library
    // the new owner holds.
    DynamicLibrary moved(std::move(lib));
    EXPECT_FALSE(lib.IsOpen());
    EXPECT_TRUE(moved.IsOpen());
    moved.Close();
    EXPECT_FALSE(moved.IsOpen());
    EXPECT_EQ(moved.Symbol("cos"), nullptr);
}

TEST(DynamicLibraryTest, FailureKeepsTheLoadersReason) {
    DynamicLibrary lib;
    EXPECT_FALSE(lib.Open("/nonexistent/korva_missing.so"));
    EXPECT_FALSE(lib.IsOpen());
    // Only the file name is searched for, not the loader's whole message.
    EXPECT_NE(lib.error().find("korva_missing.so"), std::string::npos) << lib.error();
    EXPECT_STREQ(korva::platform::LibrarySuffix(), ".so");
}

}  // namespace
