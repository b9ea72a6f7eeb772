/*
 * Passes the process arguments to the dispatcher and returns its exit status.
 */
#include "program/dispatch.h"

int main(int argc, char** argv) { return kez::kezMain(argc, argv); }
