/*
 * Enters the temporary tree and later returns through a descriptor of the old directory, not its
 * path.
 */
#include "tests/support/working_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

bool WorkingTree::enter() {
    if (path().empty()) return false;
    // Saved once: entering again keeps the first directory.
    if (saved_cwd_ < 0) saved_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return saved_cwd_ >= 0 && chdir(path().c_str()) == 0;
}

WorkingTree::~WorkingTree() {
    if (saved_cwd_ < 0) return;
    EXPECT_EQ(fchdir(saved_cwd_), 0);
    close(saved_cwd_);
}
