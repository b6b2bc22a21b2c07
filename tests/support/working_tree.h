// A temporary web tree that is the working directory while a test runs.
#pragma once

#include "tests/support/server_process.h"

// A TempTree that enter() makes the working directory; the one before is restored when this
// goes, and then the tree is removed.
class WorkingTree : public TempTree {
  public:
    WorkingTree() = default;
    ~WorkingTree();

    // False when the tree could not be made or entered.
    bool enter();

  private:
    int saved_cwd_ = -1;
};
