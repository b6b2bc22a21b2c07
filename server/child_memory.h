// The memory a request's child is forked with. The interpreter's own memory (its heap's first
// block, the script stack) is kept out of the copy: no listing, program start, feeder or relay
// ever touches it, and a fork that copies none of its pages has none to tear down at the child's
// end, nor leaves the server a copy-on-write fault for each page it writes next. The mark is set
// only around these forks: a child that a script forks runs on the script stack.
#pragma once

void keep_interpreter_memory_out();
void let_interpreter_memory_in();
