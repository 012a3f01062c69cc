/*
 * Runs table-driven checks on two static functions: one picks mount points out of text laid out
 * like a mount table, the other turns backslash-octal escapes back into characters. Both work on
 * plain strings, so no mount or kernel is involved. Each test loops over its own array of cases
 * and prints the case's name or input on a mismatch.
 */
#include "VelmoraFUSE/FUSEMounts.h"

#include <gtest/gtest.h>

using namespace velmora;

namespace {
const std::string phone1 = "velmora /home/u/Phones/Phone1 fuse.velmora rw,nosuid,nodev,relatime 0 0\n";
}

TEST(FUSEMounts, FindsOwnMountsStrictlyBelowTheFolder) {
    struct Case {
        const char* name;
        std::string text;
        std::string folder;
        std::vector<std::string> expected;
    };
    // The third field has to be fuse.velmora exactly, and the mount point has to continue the
    // folder after a slash: /home/u/Phone is a text prefix of /home/u/Phones/Phone1 but does not
    // contain it.
    const Case cases[] = {
        {"below", phone1, "/home/u/Phones", {"/home/u/Phones/Phone1"}},
        {"trailing slash", phone1, "/home/u/Phones/", {"/home/u/Phones/Phone1"}},
        {"the folder itself", phone1, "/home/u/Phones/Phone1", {}},
        {"a sibling with the same prefix", phone1, "/home/u/Phone", {}},
        {"type fuse", "velmora /home/u/Phones/A fuse rw 0 0\n", "/home/u/Phones", {}},
        {"type fuse.sshfs", "x /home/u/Phones/A fuse.sshfs rw 0 0\n", "/home/u/Phones", {}},
        {"type fuse.velmora2", "x /home/u/Phones/A fuse.velmora2 rw 0 0\n", "/home/u/Phones", {}},
        {"too few fields", "velmora /home/u/Phones/A\n", "/home/u/Phones", {}},
        {"empty text", "", "/home/u/Phones", {}},
        {"runs of spaces",
         "velmora   /home/u/Phones/A  fuse.velmora rw 0 0",
         "/home/u/Phones",
         {"/home/u/Phones/A"}},
        {"tabs are not separators", "velmora\t/home/u/Phones/A\tfuse.velmora rw 0 0", "/home/u/Phones", {}},
        {"in order, others skipped",
         "proc /proc proc rw 0 0\nx /h/P/B fuse.velmora rw 0 0\n\nx /h/P/A fuse.velmora rw 0 0\n",
         "/h/P",
         {"/h/P/B", "/h/P/A"}},
        {"escaped space", "velmora /h/P/My\\040Phone fuse.velmora rw 0 0\n", "/h/P", {"/h/P/My Phone"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FUSEMounts::velmora(c.text, c.folder), c.expected) << c.name;
}

TEST(FUSEMounts, UnescapeUndoesOnlyValidOctalEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Three base-8 digits give one byte: \040 is 4 * 8 = 32, a space. \377 is 255, which cannot
    // stand alone in UTF-8 and becomes U+FFFD, the bytes EF BF BD.
    const Case cases[] = {
        {"a\\040b", "a b"},
        {"a\\134b", "a\\b"},
        {"a\\011b\\012c", "a\tb\nc"},
        {"end\\04", "end\\04"}, // fewer than three bytes follow
        {"end\\040", "end "},
        {"x\\09ay", "x\\09ay"}, // not base 8
        {"x\\400y", "x\\400y"}, // above 255
        {"x\\+12y", "x\ny"},    // the lenient conversion takes a sign
        {"x\\-00y", std::string("x\0y", 3)},
        {"x\\-01y", "x\\-01y"},
        {"bad\\377z", "bad\xEF\xBF\xBDz"}, // a byte that is not UTF-8
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FUSEMounts::unescape(c.in), c.out) << c.in;
}
