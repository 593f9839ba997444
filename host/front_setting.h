// The front's numeric settings, read from its environment.
#pragma once

// The variable's whole value as a number from low to high; fallback when it is unset or
// anything else.
int FrontSetting(const char* name, int low, int high, int fallback);
