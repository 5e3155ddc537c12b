/*
 * Answers false outright: a POSIX build is no Windows program.
 */
#include "support/wine_check.h"

bool runningUnderWine() { return false; }
