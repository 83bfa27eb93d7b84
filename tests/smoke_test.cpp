/*
 * Runs the program with -V in a sandbox; expects exit code zero and the version line in its
 * output.
 */
#include <gtest/gtest.h>

#include "support/test_support.hpp"

TEST(Smoke, VersionLine) {
    qwtest::Sandbox sb;
    auto r = qwtest::run_program("quillwing", {"-V"}, sb);
    EXPECT_EQ(r.status.code, 0) << r.status.signal << " err=" << r.err << " out=" << r.out;
    EXPECT_NE(r.out.find("quillwing 0.1.0\n"), std::string::npos);
}
