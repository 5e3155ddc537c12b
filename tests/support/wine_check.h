#pragma once

// True when this test process is a Windows program running under Wine, which
// differs from Windows in a few socket details the tests must allow for.
bool runningUnderWine();
