/*
 * Hands the command line to runDemo, whose result becomes the exit status.
 */
#include "demo/walkthrough.h"

int main(int argc, char* argv[]) { return zerith::demo::runDemo(argc, argv); }
