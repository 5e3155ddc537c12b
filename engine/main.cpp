/*
 * Passes the command line to runEngine, whose result becomes the exit code.
 */
#include "engine/engine.h"

int main(int argc, char** argv) { return runEngine(argc, argv); }
