// Fixed English day and month names, so that no date text the server writes follows the
// process locale (a script may change it).
#pragma once

extern const char day_names[7][4];
extern const char month_names[12][4];
