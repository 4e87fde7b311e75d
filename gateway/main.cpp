/*
 * Hands the command line to runGateway and returns its exit status.
 */
#include "gateway/gateway.h"

int main(int argc, char* argv[]) { return zerith::runGateway(argc, argv); }
